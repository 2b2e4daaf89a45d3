/*
 * Checks HTTPClient::build alone, without any network traffic. One table lists URLs with the parts
 * expected from them, the other lists URLs that must be refused with the start of the message.
 */
#include "internal/client/api/http.h"

#include <gtest/gtest.h>

namespace burrow::api {
namespace {

TEST(HTTPRequestTest, BuildSplitsTheURL) {
  struct Case {
    std::string url;
    bool tls;
    std::string host;
    bool hostIsName;
    std::string port;
    std::string hostHeader;
    std::string target;
  };
  // The rows cover default ports (443 and 80), an IPv6 host that loses its brackets in host but
  // keeps them in the Host header, a scheme in capitals, and an empty path that becomes "/". User
  // information appears in neither host nor hostHeader, and "h:" keeps its colon in the header
  // while the port falls back to 80.
  const Case cases[] = {
      {"http://127.0.0.1:8080/api/tunnel", false, "127.0.0.1", false, "8080", "127.0.0.1:8080",
       "/api/tunnel"},
      {"https://api.example/p/api/tunnel/a%20b", true, "api.example", true, "443", "api.example",
       "/p/api/tunnel/a%20b"},
      {"http://api.example", false, "api.example", true, "80", "api.example", "/"},
      {"https://[::1]:7443/api/tunnel", true, "::1", false, "7443", "[::1]:7443", "/api/tunnel"},
      {"HTTPS://Api.Example:443/x?q=1/api/tunnel", true, "Api.Example", true, "443",
       "Api.Example:443", "/x?q=1/api/tunnel"},
      {"http://user:pw@h:81/a", false, "h", true, "81", "h:81", "/a"},
      {"http://h:/a", false, "h", true, "80", "h:", "/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = HTTPClient::build("GET", c.url, std::nullopt, "tok");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->tls, c.tls);
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->hostIsName, c.hostIsName);
    EXPECT_EQ(r->port, c.port);
    EXPECT_EQ(r->hostHeader, c.hostHeader);
    EXPECT_EQ(r->target, c.target);
    EXPECT_EQ(r->url, c.url);
    EXPECT_EQ(r->token, "tok");
  }
}

TEST(HTTPRequestTest, BuildRefusesWhatCannotBeSent) {
  struct Case {
    std::string url;
    std::string want;
  };
  // Messages are compared by prefix, since the tail may be Boost.URL's own wording. "70000" is
  // refused for its value, "port" for not being digits.
  const Case cases[] = {
      {"ftp://h/api/tunnel", "unsupported protocol scheme \"ftp\""},
      {"/api/tunnel", "parse \"/api/tunnel\": "},
      {"http:///api/tunnel", "parse \"http:///api/tunnel\": no host in URL"},
      {"http://h:port/", "parse \"http://h:port/\": invalid port \"port\""},
      {"http://h:70000/", "parse \"http://h:70000/\": invalid port \"70000\""},
      {"http://h:99999999999999999999/", "parse "},
      {"", "parse \"\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = HTTPClient::build("GET", c.url, std::nullopt, "");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
  }
}

}  // namespace
}  // namespace burrow::api
