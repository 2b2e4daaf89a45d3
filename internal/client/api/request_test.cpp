/*
 * Tests the parts of the request routine one at a time, without a server: error texts and their
 * parsing, retry rules, back-off, answer decoding and path escaping. Most tests are tables of
 * input and expected result, with a trace naming the failing row. Where back-off is random, a stub
 * for the random draw pins it to either end of its range, and a separate test samples the default
 * generator.
 */
#include "internal/client/api/request.h"

#include <gtest/gtest.h>

#include <vector>

#include "internal/client/common/format.h"

namespace burrow::api {
namespace {

using namespace std::chrono_literals;

TEST(APIErrorTest, TextForms) {
  struct Case {
    APIError e;
    std::string want;
  };
  // A tag takes the place of the "api returned HTTP" prefix, and the colon stays even if the
  // message is empty. Fields are status, tag, message and Retry-After.
  const Case cases[] = {
      {{404, "NotFound", "no such tunnel", 0s}, "NotFound: no such tunnel"},
      {{500, "", "Internal Server Error", 0s}, "api returned HTTP 500: Internal Server Error"},
      {{599, "", "", 0s}, "api returned HTTP 599: "},
      {{409, "Conflict", "", 0s}, "Conflict: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.Error(), c.want);
    Error err = c.e.toError();
    EXPECT_EQ(err.message(), c.want);
    // Found through any number of wrappers, with its fields intact.
    Error wrapped = errorf("ensure: %w", errorf("provision: %w", err));
    const APIError* found = wrapped.find<APIError>();
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(*found, c.e);
  }
  // An error that never held an APIError gives a null pointer, so callers have to test the result.
  EXPECT_EQ(Error("plain").find<APIError>(), nullptr);
}

TEST(ParseAPIErrorTest, FieldsFromBodyAndHeaders) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<std::string> retryAfter;
    APIError want;
  };
  // The message comes from the JSON body, else from the trimmed body, else from the status's
  // reason phrase, and is empty for 599, which has none. In the wrongly typed row the number in
  // "message" makes decodeErrorBody return nothing, so the valid tag is lost too and the whole
  // body becomes the message. Retry-After counts only as whole seconds with at most one sign; a
  // date, a fraction or an overflowing number gives 0.
  const Case cases[] = {
      {"json tag and message",
       404,
       R"({"_tag":"NotFound","message":"no such tunnel"})",
       std::nullopt,
       {404, "NotFound", "no such tunnel", 0s}},
      {"keys in any case",
       401,
       R"({"_TAG":"Unauthorized","Message":"bad token","x":1})",
       std::nullopt,
       {401, "Unauthorized", "bad token", 0s}},
      {"tag without message takes the trimmed body",
       409,
       "  {\"_tag\":\"Conflict\"}\n",
       std::nullopt,
       {409, "Conflict", "{\"_tag\":\"Conflict\"}", 0s}},
      {"plain text body",
       502,
       "\n\t upstream down \r\n",
       std::nullopt,
       {502, "", "upstream down", 0s}},
      {"empty body gives the reason phrase",
       500,
       "",
       std::nullopt,
       {500, "", "Internal Server Error", 0s}},
      {"white space only gives the reason phrase",
       503,
       " \n ",
       std::nullopt,
       {503, "", "Service Unavailable", 0s}},
      {"unknown status without phrase", 599, "", std::nullopt, {599, "", "", 0s}},
      {"wrongly typed field: not such an object",
       400,
       R"({"_tag":"Bad","message":5})",
       std::nullopt,
       {400, "", R"({"_tag":"Bad","message":5})", 0s}},
      {"json that is not an object", 400, "[1]", std::nullopt, {400, "", "[1]", 0s}},
      {"retry-after seconds", 429, "", "3", {429, "", "Too Many Requests", 3s}},
      {"retry-after large", 429, "", "120", {429, "", "Too Many Requests", 120s}},
      {"retry-after signed", 503, "", "+7", {503, "", "Service Unavailable", 7s}},
      {"retry-after negative kept", 503, "", "-5", {503, "", "Service Unavailable", -5s}},
      {"retry-after http date",
       503,
       "",
       "Wed, 21 Oct 2015 07:28:00 GMT",
       {503, "", "Service Unavailable", 0s}},
      {"retry-after fraction", 503, "", "1.5", {503, "", "Service Unavailable", 0s}},
      {"retry-after two signs", 503, "", "+-5", {503, "", "Service Unavailable", 0s}},
      {"retry-after sign alone", 503, "", "-", {503, "", "Service Unavailable", 0s}},
      {"retry-after empty", 503, "", "", {503, "", "Service Unavailable", 0s}},
      {"retry-after overflowing",
       503,
       "",
       "99999999999999999999999",
       {503, "", "Service Unavailable", 0s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept optional so that an absent header and an empty one reach the parser as different
    // inputs, though both must give 0.
    std::optional<std::string_view> ra;
    if (c.retryAfter) ra = *c.retryAfter;
    EXPECT_EQ(parseAPIError(c.status, c.body, ra), c.want);
  }
}

TEST(ParseAPIErrorTest, LongTextIsClippedOnACharacterBoundary) {
  const std::string e3 = "\xE2\x82\xAC";  // three bytes
  struct Case {
    const char* name;
    std::string body;
    std::string wantMessage;
    std::string wantTag;
  };
  // The limits are 300 bytes for the message and 100 for the tag, before the ellipsis. With 299
  // letters and a three-byte character, byte 300 falls inside the character, so the cut moves back
  // to 299. With 297 letters the character ends exactly at 300 and stays.
  const Case cases[] = {
      {"exactly the limit", std::string(300, 'a'), std::string(300, 'a'), ""},
      {"one over", std::string(301, 'a'), std::string(300, 'a') + "\u2026", ""},
      {"a sequence across the limit is left out whole", std::string(299, 'a') + e3 + "b",
       std::string(299, 'a') + "\u2026", ""},
      {"a sequence ending at the limit is kept", std::string(297, 'a') + e3 + "b",
       std::string(297, 'a') + e3 + "\u2026", ""},
      {"json message and tag",
       R"({"_tag":")" + std::string(150, 't') + R"(","message":")" + std::string(400, 'm') +
           R"("})",
       std::string(300, 'm') + "\u2026", std::string(100, 't') + "\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    APIError e = parseAPIError(500, c.body, std::nullopt);
    EXPECT_EQ(e.Message, c.wantMessage);
    EXPECT_EQ(e.Tag, c.wantTag);
  }
}

TEST(APIErrorTest, TextEscapesControlCharacters) {
  // Error() escapes line breaks and other control characters so that a server's text stays on one
  // line; the UTF-8 letter in the second case passes unchanged.
  APIError e{400, "Bad\tTag", "line one\nline two \x1b[31m", 0s};
  EXPECT_EQ(e.Error(), "Bad\\tTag: line one\\nline two \\x1b[31m");
  APIError plain{502, "", "caf\xC3\xA9\r\n", 0s};
  EXPECT_EQ(plain.Error(), "api returned HTTP 502: caf\xC3\xA9\\r\\n");
}

TEST(ParseAPIErrorTest, HugeRetryAfterDoesNotOverflow) {
  // The largest 64-bit count of seconds does not fit in nanoseconds. A wrapped product could turn
  // negative and be ignored by backoff; the result must stay positive and so reach the 8 s cap.
  APIError e = parseAPIError(429, "", "9223372036854775807");
  EXPECT_GT(e.RetryAfter, 0s);
  EXPECT_EQ(backoff(0, e.RetryAfter), 8s);
}

TEST(TransientTest, StatusAndMode) {
  struct Case {
    int status;
    bool idempotent;
    bool once;
  };
  // Three groups: statuses retried in both modes, those retried only when the request is
  // idempotent, and those never retried. A status allowed for repeatOnce is allowed for
  // repeatIdempotent as well. 599 and 600 mark the upper edge of the retried range, 499 lies just
  // below the lower one.
  const Case cases[] = {
      {429, true, true},   {503, true, true},   {521, true, true},   {522, true, true},
      {523, true, true},   {525, true, true},   {500, true, false},  {502, true, false},
      {504, true, false},  {520, true, false},  {524, true, false},  {599, true, false},
      {400, false, false}, {401, false, false}, {404, false, false}, {409, false, false},
      {408, false, false}, {600, false, false}, {302, false, false}, {499, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(transient(c.status, repeatIdempotent), c.idempotent);
    EXPECT_EQ(transient(c.status, repeatOnce), c.once);
  }
}

TEST(BackoffTest, ExponentialBoundsWithJitterExtremes) {
  // Full waits by attempt: 250 ms doubles until attempt 5, where 250 ms * 32 is exactly 8 s, and
  // stays there.
  const std::chrono::nanoseconds wait[] = {250ms, 500ms, 1s, 2s, 4s, 8s, 8s, 8s, 8s};
  // These replace the random draw. Drawing 0 leaves just the fixed half of the wait, drawing max
  // gives all of it.
  auto low = [](std::int64_t) -> std::int64_t { return 0; };
  auto high = [](std::int64_t max) { return max; };
  for (int attempt = 0; attempt < 9; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(backoff(attempt, 0s, low), wait[attempt] / 2);
    EXPECT_EQ(backoff(attempt, 0s, high), wait[attempt]);
  }
  // Doubling 250 ms sixty times would overflow a 64-bit nanosecond count, so the cap has to hold
  // without computing that product.
  EXPECT_EQ(backoff(60, 0s, high), 8s);
  // The worst case of six waits is 15.75 s.
  std::chrono::nanoseconds total{0};
  // Seven attempts, as maxAttempts allows, have six waits between them: 0.25 + 0.5 + 1 + 2 + 4 + 8
  // s.
  for (int attempt = 0; attempt < 6; ++attempt) total += backoff(attempt, 0s, high);
  EXPECT_EQ(total, 15750ms);
}

TEST(BackoffTest, DefaultJitterStaysInRange) {
  // Start values outside the possible range, so the first sample replaces both.
  std::chrono::nanoseconds minSeen = 1h, maxSeen = 0s;
  for (int i = 0; i < 2000; ++i) {
    // Attempt 2 has a full wait of 1 s, so each draw must lie between 500 ms and 1 s. With 2000
    // uniform draws, missing the lowest or the highest fifth of that range is practically
    // impossible.
    auto d = backoff(2, 0s);
    ASSERT_GE(d, 500ms);
    ASSERT_LE(d, 1s);
    minSeen = std::min(minSeen, d);
    maxSeen = std::max(maxSeen, d);
  }
  // Random, not constant: the samples spread over most of the range.
  EXPECT_LT(minSeen, 600ms);
  EXPECT_GT(maxSeen, 900ms);
}

TEST(BackoffTest, RetryAfterIsUsedWithoutJitterAndCapped) {
  auto high = [](std::int64_t max) { return max; };
  struct Case {
    std::chrono::nanoseconds retryAfter;
    int attempt;
    std::chrono::nanoseconds want;
  };
  // A positive value wins over the attempt number, even when it is shorter: 1 s at attempt 3,
  // where the exponential wait would be 2 s. 120 s is cut to 8 s. Zero and negative values count
  // as no hint and fall back to the exponential wait.
  const Case cases[] = {{3s, 0, 3s},   {3s, 5, 3s},     {1s, 3, 1s},   {8s, 0, 8s},
                        {120s, 0, 8s}, {-5s, 0, 250ms}, {0s, 1, 500ms}};
  for (const auto& c : cases) {
    EXPECT_EQ(backoff(c.attempt, c.retryAfter, high), c.want);
  }
}

TEST(DecodeTest, TunnelKeysAnyCaseUnknownIgnoredMissingEmpty) {
  struct Case {
    const char* body;
    TunnelInfo want;
  };
  const Case cases[] = {
      {R"({"id":"t1","hostname":"a.example","state":"active","certificateID":"c1"})",
       {"t1", "a.example", "active", "c1"}},
      {R"({"ID":"t1","HostName":"a.example","STATE":"x","certificateid":"c"})",
       {"t1", "a.example", "x", "c"}},
      {R"({"id":"t1","extra":{"nested":[1,2]},"n":5})", {"t1", "", "", ""}},
      {R"({"id":"t1","hostname":null})", {"t1", "", "", ""}},
      {R"({})", {}},
      {"null", {}},
      {"  {\"id\":\"t\\u00e9\"}  ", {"t\xc3\xa9", "", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto t = decodeTunnel(c.body);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(*t, c.want);
  }
}

TEST(DecodeTest, MalformedAnswersFail) {
  // Covers text that does not parse, including extra text after a complete object, then valid JSON
  // that is not an object, then known keys holding the wrong type.
  const char* bodies[] = {"",
                          "   ",
                          "not json",
                          "{\"id\":",
                          "[]",
                          "\"id\"",
                          "5",
                          R"({"id":5})",
                          R"({"id":"a"} trailing)",
                          R"({"hostname":["x"]})"};
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    auto t = decodeTunnel(body);
    ASSERT_FALSE(t);
    EXPECT_FALSE(t.error().message().empty());
  }
  EXPECT_EQ(decodeTunnel("").error().message(), "unexpected end of JSON input");
}

TEST(DecodeTest, CertificateWithNestedState) {
  auto c = decodeCertificate(R"({"ID":"c1","State":{"Type":"ready","token":"tk","key":"k",
      "certificate":"-----BEGIN CERTIFICATE-----\n","chain":"ch","expiry":"2027-01-01T00:00:00Z",
      "reason":"","other":true}})");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(*c, (CertificateInfo{"c1",
                                 {"ready", "tk", "k", "-----BEGIN CERTIFICATE-----\n", "ch",
                                  "2027-01-01T00:00:00Z", ""}}));

  // Missing keys are no error: the id stays empty while the nested state is filled.
  auto failed = decodeCertificate(R"({"state":{"type":"failed","reason":"rate limited"}})");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->ID, "");
  EXPECT_EQ(failed->State.Type, "failed");
  EXPECT_EQ(failed->State.Reason, "rate limited");

  // The nested object is held to the same rules as the outer one: a string in its place, or a
  // number in one of its fields, fails the whole answer.
  EXPECT_FALSE(decodeCertificate(R"({"state":"ready"})"));
  EXPECT_FALSE(decodeCertificate(R"({"state":{"type":1}})"));
}

TEST(DecodeTest, CreateAnswer) {
  auto c = decodeCreateAnswer(R"({"Tunnel":{"id":"t1","hostname":""},"TOKEN":"secret"})");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Tunnel.ID, "t1");
  EXPECT_EQ(c->Token, "secret");
  // A tunnel given as a bare string fails the answer, even though the token beside it is valid.
  EXPECT_FALSE(decodeCreateAnswer(R"({"tunnel":"t1","token":"x"})"));
}

TEST(EscapeSegmentTest, ReservedBytesEscaped) {
  struct Case {
    std::string id;
    std::string want;
  };
  // Letters, digits, "-_.~" and "$&+=:@" stay as they are, while ";" and "," are escaped along
  // with the path and query separators. Escaping works byte by byte with capital hex digits, so a
  // two-byte letter becomes two escapes. ".." passes unchanged and an empty id gives an empty
  // segment.
  const Case cases[] = {
      {"abc-DEF_1.2~", "abc-DEF_1.2~"},
      {"a b", "a%20b"},
      {"a/b", "a%2Fb"},
      {"a?b#c", "a%3Fb%23c"},
      {"100%", "100%25"},
      {"x;y,z", "x%3By%2Cz"},
      {"$&+=:@", "$&+=:@"},
      {"\xc3\xa9", "%C3%A9"},
      {"..", ".."},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeSegment(c.id), c.want) << c.id;
}

}  // namespace
}  // namespace burrow::api
