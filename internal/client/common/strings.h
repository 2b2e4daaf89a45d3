// Text helpers: UTF-8 decoding and encoding, ASCII case folding and Unicode white space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace burrow {

// The valid UTF-8 sequence at the start of s: its length, with its code point in *cp when cp is
// not null; 0 when s is empty or its first bytes are not valid UTF-8 (overlong forms, surrogates
// and values beyond U+10FFFF included).
std::size_t DecodeUTF8(std::string_view s, char32_t* cp = nullptr);
// The length of the valid UTF-8 sequence at the start of s, or 0 (DecodeUTF8 without the code
// point).
inline std::size_t UTF8Length(std::string_view s) { return DecodeUTF8(s); }
// Appends the UTF-8 form of the code point r.
void AppendUTF8(std::string& out, char32_t r);

// c with A-Z lowered; every other byte, UTF-8 included, stays.
constexpr char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
// s with A-Z lowered (JSON keys, host names and server names are matched without regard to case).
std::string LowerASCII(std::string_view s);
// Whether a and b are equal once A-Z are lowered in both.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// Trims Unicode white space from both ends.
std::string_view TrimSpace(std::string_view s);

}  // namespace burrow
