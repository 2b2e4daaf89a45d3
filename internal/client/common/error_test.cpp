/*
 * Builds error chains with errorf, wrap and withPayload, then searches them with is, find and
 * hasErrorCode. Both sides of Result are checked as well.
 */
#include "internal/client/common/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "internal/client/common/format.h"

namespace burrow {
namespace {

struct TypedPayload {
  int status;
};

TEST(Error, WrapKeepsTheChainAndReadsLikeTheFormat) {
  Error inner("unexpected end of JSON input");
  Error outer = errorf("config %s: %w", "/x/config.json", inner);
  EXPECT_EQ(outer.message(), "config /x/config.json: unexpected end of JSON input");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), inner.message());
  EXPECT_TRUE(outer.is(inner));
  EXPECT_EQ(Error::wrap("attach", outer).message(),
            "attach: config /x/config.json: unexpected end of JSON input");
}

TEST(Error, SentinelIsFoundByIdentityNotByText) {
  Error fatal = Error::sentinel("fatal attach error");
  // fatal sits two causes down: errorf makes "fatal attach error: bad_token" with fatal as its
  // cause, and wrap puts "bridge: " in front.
  Error wrapped = Error::wrap("bridge", errorf("%w: %s", fatal, "bad_token"));
  EXPECT_EQ(wrapped.message(), "bridge: fatal attach error: bad_token");
  EXPECT_TRUE(wrapped.is(fatal));
  Error copy = fatal;
  EXPECT_TRUE(wrapped.is(copy));
  EXPECT_FALSE(Error("fatal attach error").is(fatal));
  // Each call to sentinel makes a node with its own identity, so equal text does not match.
  EXPECT_FALSE(wrapped.is(Error::sentinel("fatal attach error")));
}

TEST(Error, TypedPayloadIsFoundAnywhereInTheChain) {
  Error api = Error::withPayload("NotFound: no such tunnel", TypedPayload{404});
  // find has to pass two wrapping nodes without a payload before it reaches the 404.
  Error chain = Error::wrap("get tunnel", Error::wrap("request", api));
  const TypedPayload* found = chain.find<TypedPayload>();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->status, 404);
  EXPECT_EQ(Error("plain").find<TypedPayload>(), nullptr);
}

TEST(Error, OperatingSystemErrorsAreLowerCaseAndKeepTheirCode) {
  Error e = Error::fromErrno("open", "/x/config.json", EACCES);
  EXPECT_EQ(e.message(), "open /x/config.json: permission denied");
  EXPECT_TRUE(e.hasErrorCode(std::error_code(EACCES, std::generic_category())));
  EXPECT_FALSE(e.hasErrorCode(std::error_code(ENOENT, std::generic_category())));
}

TEST(Error, ResultCarriesEitherSide) {
  Result<int> ok = 3;
  // Error's constructor is explicit, so the literal goes to fail's std::string overload.
  Result<int> bad = fail("boom");
  EXPECT_EQ(*ok, 3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "boom");
}

}  // namespace
}  // namespace burrow
