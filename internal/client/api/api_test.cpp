#include "internal/client/api/api.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "internal/client/api/testing/fixture.h"
#include "internal/client/common/format.h"
#include "internal/client/common/testing/lookup.h"
#include "internal/client/identity/testing/test_ca.h"
#include "internal/client/identity/tls_client.h"
#include "tests/support/asio_run.h"
#include "tests/support/clocks.h"
#include "tests/support/temp_dir.h"

namespace burrow::api {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Answer;
using testing::Fixture;

// Records every back-off wait the client asks for and lets it pass at once.
class RecordingClock final : public testsupport::RecordingClock {
 public:
  RecordingClock() : testsupport::RecordingClock(instant) {}
};

using testsupport::run;

// Runs op and cancels its context after `after` (on the same io_context).
template <class T>
T runCancelledAfter(std::chrono::milliseconds after, CancelFunc cancel, asio::awaitable<T> op) {
  asio::io_context io;
  std::optional<T> out;
  asio::steady_timer timer(io, after);
  timer.async_wait([cancel](boost::system::error_code) { cancel(); });
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    timer.cancel();
    out.emplace(std::move(v));
  });
  io.run();
  return std::move(*out);
}

struct Client {
  explicit Client(const std::string& base, Options opts = {}) {
    if (opts.WaitClock == &systemClock()) opts.WaitClock = &clock;
    api = NewAPIClient(base, opts);
  }
  RecordingClock clock;
  APIClient api = NewAPIClient("");
};

// One operation on a client, reduced to "the error, if any" for tables of failure cases.
using Op = std::function<asio::awaitable<Result<void>>(const APIClient&, const Context&)>;

template <class T>
asio::awaitable<Result<void>> discard(asio::awaitable<Result<T>> op) {
  auto r = co_await std::move(op);
  if (!r) co_return fail(r.error());
  co_return Result<void>{};
}

const Op createOp = [](const APIClient& c, const Context& ctx) {
  return discard(c.CreateTunnel(ctx));
};
const Op getTunnelOp = [](const APIClient& c, const Context& ctx) {
  return discard(c.GetTunnel(ctx, "t1", "tok"));
};
const Op bindOp = [](const APIClient& c, const Context& ctx) {
  return discard(c.BindCertificate(ctx, "t1", "tok", "CSR"));
};
const Op getCertOp = [](const APIClient& c, const Context& ctx) {
  return discard(c.GetCertificate(ctx, "t1", "tok"));
};
const Op deleteOp = [](const APIClient& c, const Context& ctx) {
  return c.DeleteTunnel(ctx, "t1", "tok");
};

Answer status(int code, std::string body = "", testing::Headers headers = {}) {
  Answer a;
  a.status = code;
  a.body = std::move(body);
  a.headers = std::move(headers);
  return a;
}

Answer dropped() {
  Answer a;
  a.drop = true;
  return a;
}

TEST(APIClientTest, DefaultTimeoutIsThirtySeconds) {
  // Tests shorten it; the product relies on the default.
  EXPECT_EQ(Options{}.Timeout, 30s);
}

TEST(APIClientTest, BaseLosesTrailingSlashes) {
  EXPECT_EQ(NewAPIClient("https://api.example/prefix///").Base(), "https://api.example/prefix");
  EXPECT_EQ(NewAPIClient("http://h:8080").Base(), "http://h:8080");
  EXPECT_EQ(NewAPIClient("///").Base(), "");
}

TEST(APIClientTest, RequestsCarryExactlyTheirMethodPathHeadersAndBody) {
  Fixture server;
  Client client(server.url() + "/prefix/");
  const std::string id = "a b/c?d%e";
  const std::string escaped = "a%20b%2Fc%3Fd%25e";
  struct Case {
    const char* name;
    Op op;
    std::string method;
    std::string target;
    std::set<std::string> headers;
    std::optional<std::string> auth;
    std::string body;  // JSON text, compared as JSON
  };
  auto byId = [&](auto member) {
    return [&, member](const APIClient& c, const Context& ctx) { return member(c, ctx, id); };
  };
  const Case cases[] = {
      {"create",
       createOp,
       "POST",
       "/prefix/api/tunnel",
       {"content-length", "content-type", "host"},
       std::nullopt,
       "{}"},
      {"get tunnel",
       byId([](const APIClient& c, const Context& ctx, std::string i) {
         return discard(c.GetTunnel(ctx, i, "tok"));
       }),
       "GET",
       "/prefix/api/tunnel/" + escaped,
       {"authorization", "host"},
       "Bearer tok",
       ""},
      {"bind",
       byId([](const APIClient& c, const Context& ctx, std::string i) {
         return discard(c.BindCertificate(ctx, i, "tok", "-----BEGIN CERTIFICATE REQUEST-----\n"));
       }),
       "POST",
       "/prefix/api/tunnel/" + escaped + "/certificate",
       {"authorization", "content-length", "content-type", "host"},
       "Bearer tok",
       R"({"csr":"-----BEGIN CERTIFICATE REQUEST-----\n"})"},
      {"get certificate",
       byId([](const APIClient& c, const Context& ctx, std::string i) {
         return discard(c.GetCertificate(ctx, i, "tok"));
       }),
       "GET",
       "/prefix/api/tunnel/" + escaped + "/certificate",
       {"authorization", "host"},
       "Bearer tok",
       ""},
      {"delete",
       byId([](const APIClient& c, const Context& ctx, std::string i) {
         return c.DeleteTunnel(ctx, i, "tok");
       }),
       "DELETE",
       "/prefix/api/tunnel/" + escaped,
       {"authorization", "host"},
       "Bearer tok",
       ""},
      {"no token, no authorization",
       byId([](const APIClient& c, const Context& ctx, std::string i) {
         return discard(c.GetTunnel(ctx, i, ""));
       }),
       "GET",
       "/prefix/api/tunnel/" + escaped,
       {"host"},
       std::nullopt,
       ""},
  };
  server.setHandler([](const testing::Received& r) {
    if (r.method == "POST" && r.target.ends_with("/api/tunnel")) {
      return Answer::json(201, R"({"tunnel":{"id":"t1"},"token":"tok"})");
    }
    return Answer::json(200, R"({"id":"t1"})");
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before = server.requestCount();
    auto r = run(c.op(client.api, Context()));
    ASSERT_TRUE(r) << r.error().message();
    auto seen = server.received();
    ASSERT_EQ(seen.size(), before + 1);
    const auto& got = seen.back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.target, c.target);
    auto names = got.headerNames();
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), c.headers);
    EXPECT_EQ(names.size(), c.headers.size()) << "a header was sent twice";
    EXPECT_EQ(got.header("Authorization"), c.auth);
    EXPECT_EQ(got.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    if (c.body.empty()) {
      EXPECT_EQ(got.body, "");
    } else {
      EXPECT_EQ(got.header("Content-Type"), "application/json");
      EXPECT_EQ(boost::json::parse(got.body), boost::json::parse(c.body)) << got.body;
    }
  }
}

TEST(APIClientTest, OperationsDecodeTheirAnswers) {
  Fixture server;
  Client client(server.url());
  server.script({
      Answer::json(201, R"({"tunnel":{"id":"t1","hostname":"","state":"new"},"token":"tk"})"),
      Answer::json(200, R"({"ID":"t1","Hostname":"t1.example","certificateID":"c9"})"),
      Answer::json(200, R"({"id":"c9","state":{"type":"issuing"}})"),
      Answer::json(200, R"({"id":"c9","state":{"type":"ready","certificate":"PEM",
                            "chain":"CHAIN","expiry":"2027-03-01T00:00:00Z"}})"),
      status(204),
  });
  auto created = run(client.api.CreateTunnel(Context()));
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->Tunnel, (TunnelInfo{"t1", "", "new", ""}));
  EXPECT_EQ(created->Token, "tk");

  auto tunnel = run(client.api.GetTunnel(Context(), "t1", "tk"));
  ASSERT_TRUE(tunnel) << tunnel.error().message();
  EXPECT_EQ(*tunnel, (TunnelInfo{"t1", "t1.example", "", "c9"}));

  auto bound = run(client.api.BindCertificate(Context(), "t1", "tk", "CSR"));
  ASSERT_TRUE(bound) << bound.error().message();
  EXPECT_EQ(bound->State.Type, "issuing");

  auto cert = run(client.api.GetCertificate(Context(), "t1", "tk"));
  ASSERT_TRUE(cert) << cert.error().message();
  EXPECT_EQ(cert->ID, "c9");
  EXPECT_EQ(cert->State, (CertState{"ready", "", "", "PEM", "CHAIN", "2027-03-01T00:00:00Z", ""}));

  auto deleted = run(client.api.DeleteTunnel(Context(), "t1", "tk"));
  EXPECT_TRUE(deleted) << deleted.error().message();
  EXPECT_TRUE(client.clock.waits().empty());
}

TEST(APIClientTest, AttemptsPerStatusAndMode) {
  const std::string notFound = R"({"_tag":"NotFound","message":"no such tunnel"})";
  struct Case {
    const char* name;
    Op op;
    std::vector<Answer> answers;  // then the last one repeats
    std::size_t attempts;
    int wantStatus;  // 0: success
    std::string wantText;
  };
  const Case cases[] = {
      {"404 json error on a GET",
       getTunnelOp,
       {Answer::json(404, notFound)},
       1,
       404,
       "NotFound: no such tunnel"},
      {"500 empty body on a GET",
       getTunnelOp,
       {status(500)},
       7,
       500,
       "api returned HTTP 500: Internal Server Error"},
      {"500 on get certificate",
       getCertOp,
       {status(500)},
       7,
       500,
       "api returned HTTP 500: Internal Server Error"},
      {"502 to create", createOp, {status(502)}, 1, 502, "api returned HTTP 502: Bad Gateway"},
      {"504 to create", createOp, {status(504)}, 1, 504, "api returned HTTP 504: Gateway Timeout"},
      {"503 to create is retried",
       createOp,
       {status(503, "busy")},
       7,
       503,
       "api returned HTTP 503: busy"},
      {"429 to create is retried",
       createOp,
       {status(429)},
       7,
       429,
       "api returned HTTP 429: Too Many Requests"},
      {"522 to delete is retried", deleteOp, {status(522)}, 7, 522, "api returned HTTP 522: "},
      {"500 to delete is not",
       deleteOp,
       {status(500)},
       1,
       500,
       "api returned HTTP 500: Internal Server Error"},
      {"401 to bind",
       bindOp,
       {Answer::json(401, R"({"_tag":"Unauthorized"})")},
       1,
       401,
       R"(Unauthorized: {"_tag":"Unauthorized"})"},
      {"409 to get certificate",
       getCertOp,
       {status(409, "conflict\n")},
       1,
       409,
       "api returned HTTP 409: conflict"},
      {"503 then success on create",
       createOp,
       {status(503), Answer::json(201, R"({"tunnel":{"id":"t"},"token":"k"})")},
       2,
       0,
       ""},
      {"502 twice then success on bind",
       bindOp,
       {status(502), status(502), Answer::json(200, R"({"id":"c"})")},
       3,
       0,
       ""},
      {"dropped connection on a GET", getTunnelOp, {dropped()}, 7, -1, ""},
      {"dropped connection on create", createOp, {dropped()}, 1, -1, ""},
      {"dropped connection on delete", deleteOp, {dropped()}, 1, -1, ""},
      {"dropped once then success on a GET",
       getTunnelOp,
       {dropped(), Answer::json(200, R"({"id":"t1"})")},
       2,
       0,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture server;
    server.script(c.answers);
    Answer last = c.answers.back();
    server.setHandler([last](const testing::Received&) { return last; });
    Client client(server.url());
    auto r = run(c.op(client.api, Context()));
    EXPECT_EQ(server.requestCount(), c.attempts);
    EXPECT_EQ(client.clock.waits().size(), c.attempts - 1);
    if (c.wantStatus == 0) {
      EXPECT_TRUE(r) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r);
    const APIError* e = r.error().find<APIError>();
    if (c.wantStatus < 0) {
      EXPECT_EQ(e, nullptr) << "a transport failure is not an APIError";
      EXPECT_FALSE(r.error().message().empty());
      continue;
    }
    ASSERT_NE(e, nullptr) << r.error().message();
    EXPECT_EQ(e->Status, c.wantStatus);
    EXPECT_EQ(r.error().message(), c.wantText);
  }
}

TEST(APIClientTest, RetryWaitsFollowTheExponentialSchedule) {
  Fixture server;
  server.setHandler([](const testing::Received&) { return status(500); });
  Client client(server.url());
  auto r = run(client.api.GetTunnel(Context(), "t1", "tok"));
  ASSERT_FALSE(r);
  auto waits = client.clock.waits();
  const std::chrono::nanoseconds upper[] = {250ms, 500ms, 1s, 2s, 4s, 8s};
  ASSERT_EQ(waits.size(), 6u);
  for (std::size_t i = 0; i < waits.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(waits[i], upper[i] / 2);
    EXPECT_LE(waits[i], upper[i]);
  }
}

TEST(APIClientTest, RefusedConnection) {
  const std::string base = "http://127.0.0.1:" + std::to_string(testing::refusingPort());
  struct Case {
    const char* name;
    Op op;
    std::size_t waits;  // one before every attempt after the first
  };
  const Case cases[] = {{"create", createOp, 0},
                        {"delete", deleteOp, 0},
                        {"get tunnel", getTunnelOp, 6},
                        {"bind", bindOp, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(base);
    auto r = run(c.op(client.api, Context()));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("connection refused"), std::string::npos)
        << r.error().message();
    EXPECT_EQ(r.error().find<APIError>(), nullptr);
    EXPECT_EQ(client.clock.waits().size(), c.waits);
  }
}

TEST(APIClientTest, PasswordInBaseIsNeverShown) {
  const std::string port = std::to_string(testing::refusingPort());
  {
    Client client("http://user:secret@127.0.0.1:" + port);
    auto r = run(client.api.CreateTunnel(Context()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().find("secret"), std::string::npos) << r.error().message();
    EXPECT_NE(r.error().message().find("\"http://user:***@127.0.0.1:" + port + "/api/tunnel\""),
              std::string::npos)
        << r.error().message();
  }
  for (const char* base : {"http://user:secret@h:80x/", "ftp://user:secret@h/"}) {
    SCOPED_TRACE(base);
    Client client(base);
    auto r = run(client.api.GetTunnel(Context(), "t1", "tok"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().find("secret"), std::string::npos) << r.error().message();
  }
  auto ws = NewAPIClient("https://user:secret@h:80x/").WebSocketURL("t");
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().message(), "parse \"https://user:***@h:80x\": invalid port");
}

TEST(APIClientTest, ServerTextInErrorsIsOneLineAndBounded) {
  Fixture server;
  server.script({
      Answer::json(
          403, R"({"_tag":"Forbidden\nforged","message":"no\r\n2026/01/01 00:00:00 attached"})"),
      status(418, "<html>\n" + std::string(1 << 19, 'y')),
  });
  Client client(server.url());
  auto forged = run(client.api.GetTunnel(Context(), "t1", "tok"));
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().message(), "Forbidden\\nforged: no\\r\\n2026/01/01 00:00:00 attached");
  // The record keeps the server's text as it came; only its text form is escaped.
  EXPECT_EQ(forged.error().find<APIError>()->Tag, "Forbidden\nforged");

  auto page = run(client.api.GetTunnel(Context(), "t1", "tok"));
  ASSERT_FALSE(page);
  const std::string text = page.error().message();
  EXPECT_TRUE(text.starts_with("api returned HTTP 418: <html>\\nyyy")) << text.substr(0, 80);
  EXPECT_TRUE(text.ends_with("y\u2026")) << text.substr(text.size() - 20);
  EXPECT_LT(text.size(), 400u);
}

TEST(APIClientTest, RetryAfterHeader) {
  struct Case {
    const char* name;
    std::vector<std::string> values;  // one 429 per value, then success
    std::vector<std::chrono::nanoseconds> low, high;
  };
  const Case cases[] = {
      {"seconds", {"3"}, {3s}, {3s}},
      {"capped", {"120"}, {8s}, {8s}},
      {"zero is the schedule", {"0"}, {125ms}, {250ms}},
      {"negative is the schedule", {"-4"}, {125ms}, {250ms}},
      {"http date is the schedule",
       {"Wed, 21 Oct 2015 07:28:00 GMT", "Wed, 21 Oct 2015 07:28:00 GMT",
        "Wed, 21 Oct 2015 07:28:00 GMT"},
       {125ms, 250ms, 500ms},
       {250ms, 500ms, 1s}},
      {"mixed", {"2", "junk", "5"}, {2s, 250ms, 5s}, {2s, 500ms, 5s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture server;
    std::vector<Answer> answers;
    for (const auto& v : c.values) answers.push_back(status(429, "", {{"Retry-After", v}}));
    answers.push_back(Answer::json(201, R"({"tunnel":{"id":"t"},"token":"k"})"));
    server.script(answers);
    Client client(server.url());
    auto r = run(client.api.CreateTunnel(Context()));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(server.requestCount(), c.values.size() + 1);
    auto waits = client.clock.waits();
    ASSERT_EQ(waits.size(), c.values.size());
    for (std::size_t i = 0; i < waits.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_GE(waits[i], c.low[i]);
      EXPECT_LE(waits[i], c.high[i]);
    }
  }
}

TEST(APIClientTest, CancellingDuringBackoffReturnsAtOnce) {
  Fixture server;
  server.setHandler([](const testing::Received&) {
    return status(503, "", {{"Retry-After", "3"}});
  });
  // The real clock: the 3 s wait must be cut short by the cancellation, not by a test clock.
  auto api = NewAPIClient(server.url());
  auto [ctx, cancel] = withCancel(Context());
  auto start = std::chrono::steady_clock::now();
  auto r = runCancelledAfter(100ms, cancel, api.GetTunnel(ctx, "t1", "tok"));
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Context::canceled()));
  EXPECT_EQ(r.error().message(), "context canceled");
  EXPECT_LT(elapsed, 1500ms);
  EXPECT_EQ(server.requestCount(), 1u);
}

TEST(APIClientTest, DeadlineDuringBackoff) {
  Fixture server;
  server.setHandler([](const testing::Received&) { return status(500); });
  auto api = NewAPIClient(server.url());
  auto [ctx, cancel] = withTimeout(Context(), 50ms);
  auto r = run(api.GetTunnel(ctx, "t1", "tok"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Context::deadlineExceeded())) << r.error().message();
  EXPECT_LE(server.requestCount(), 2u);
}

TEST(APIClientTest, CancellingDuringTheRequestEndsIt) {
  Fixture server;
  Answer slow = Answer::json(200, R"({"id":"t1"})");
  slow.delay = 10s;
  server.setHandler([slow](const testing::Received&) { return slow; });
  Client client(server.url());
  auto [ctx, cancel] = withCancel(Context());
  auto start = std::chrono::steady_clock::now();
  auto r = runCancelledAfter(100ms, cancel, client.api.GetTunnel(ctx, "t1", "tok"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Context::canceled())) << r.error().message();
  // The request's own failure, not the bare context error of a back-off wait.
  EXPECT_EQ(r.error().message(),
            burrow::format("Get %q: context canceled", server.url() + "/api/tunnel/t1"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(server.requestCount(), 1u);
  EXPECT_TRUE(client.clock.waits().empty());
}

// A lookup of the API host that never returns holds neither a stop nor the request's time-out,
// and leaves no work behind in the io_context.
TEST(APIClientTest, StalledLookupEndsWithStopOrTimeout) {
  for (bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "stop" : "time-out");
    burrow::testing::TestLookup lookup;  // every name stalls
    RecordingClock clock;                // back-off waits pass at once
    Options opts;
    opts.Lookup = lookup.func();
    opts.WaitClock = &clock;
    if (!stop) opts.Timeout = 50ms;  // each of the seven attempts
    auto api = NewAPIClient("http://api.stalled.test:8080", opts);
    auto [ctx, cancel] = withCancel(Context());
    asio::io_context io;
    std::optional<Result<TunnelInfo>> out;
    asio::co_spawn(io, api.GetTunnel(ctx, "t1", "tok"),
                   [&](std::exception_ptr, Result<TunnelInfo> r) { out.emplace(std::move(r)); });
    std::thread stopper([&, cancel = cancel] {
      if (lookup.waitAsked(1) && stop) cancel();
    });
    auto began = std::chrono::steady_clock::now();
    io.run_for(10s);
    auto took = std::chrono::steady_clock::now() - began;
    stopper.join();
    EXPECT_TRUE(io.stopped());
    EXPECT_LT(took, 1s);
    ASSERT_TRUE(out.has_value());
    ASSERT_FALSE(*out);
    const std::string prefix = "Get \"http://api.stalled.test:8080/api/tunnel/t1\": ";
    if (stop) {
      EXPECT_TRUE(out->error().is(Context::canceled())) << out->error().message();
      EXPECT_EQ(out->error().message(), prefix + "context canceled");
    } else {
      EXPECT_EQ(out->error().message(), prefix + "request timed out after 50ms");
      EXPECT_EQ(lookup.asked(), 7);
    }
    cancel();
  }
}

TEST(APIClientTest, EndedContextSendsNothing) {
  Fixture server;
  Client client(server.url());
  auto [ctx, cancel] = withCancel(Context());
  cancel();
  auto r = run(client.api.GetTunnel(ctx, "t1", "tok"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Context::canceled()));
  EXPECT_EQ(server.connectionCount(), 0u);
}

TEST(APIClientTest, OverallTimeout) {
  Fixture server;
  Answer slow = Answer::json(201, R"({"tunnel":{"id":"t"},"token":"k"})");
  slow.delay = 5s;
  Options opts;
  opts.Timeout = 200ms;

  {
    SCOPED_TRACE("create is not retried");
    server.setHandler([slow](const testing::Received&) { return slow; });
    Client client(server.url(), opts);
    auto start = std::chrono::steady_clock::now();
    auto r = run(client.api.CreateTunnel(Context()));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("timed out"), std::string::npos) << r.error().message();
    EXPECT_FALSE(r.error().is(Context::deadlineExceeded()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(server.requestCount(), 1u);
  }
  {
    SCOPED_TRACE("a GET is retried");
    Fixture fresh;
    fresh.script({slow, Answer::json(200, R"({"id":"t1"})")});
    Client client(fresh.url(), opts);
    auto r = run(client.api.GetTunnel(Context(), "t1", "tok"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(fresh.requestCount(), 2u);
  }
}

Answer truncatedBody(int status) {
  Answer a;
  a.raw = burrow::format("HTTP/1.1 %d X\r\nContent-Length: 100\r\n\r\n{\"id\":", status);
  return a;
}

TEST(APIClientTest, InformationalAnswersAreSkipped) {
  Fixture server;
  Answer a;
  a.raw =
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\n"
      "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"id\":\"t1\"}";
  server.script({a});
  Client client(server.url());
  auto r = run(client.api.GetTunnel(Context(), "t1", "tok"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->ID, "t1");
}

// A failure while reading the body is returned at once, whatever the status and mode.
TEST(APIClientTest, BodyReadFailureIsNotRetried) {
  for (int code : {200, 500, 503}) {
    SCOPED_TRACE(code);
    Fixture server;
    server.setHandler([code](const testing::Received&) { return truncatedBody(code); });
    Client client(server.url());
    auto r = run(client.api.GetTunnel(Context(), "t1", "tok"));
    ASSERT_FALSE(r);
    EXPECT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(r.error().find<APIError>(), nullptr);
    EXPECT_NE(r.error().message().find(": read answer body: "), std::string::npos)
        << r.error().message();
    EXPECT_TRUE(client.clock.waits().empty());
  }
}

TEST(APIClientTest, AnswerBodyIsCappedAtOneMiB) {
  Fixture server;
  const std::size_t cap = 1 << 20;
  server.script({
      status(404, std::string(cap + 100, 'x')),
      Answer::json(200, R"({"id":"t1","hostname":")" + std::string(cap, 'h') + R"("})"),
      Answer::json(200, std::string(cap - 12, ' ') + R"({"id":"t1"})"),
  });
  Client client(server.url());

  auto big = run(client.api.GetTunnel(Context(), "t1", "tok"));
  ASSERT_FALSE(big);
  const APIError* e = big.error().find<APIError>();
  ASSERT_NE(e, nullptr);
  // The whole body was read, and only its start is kept for the message.
  EXPECT_EQ(e->Message, std::string(300, 'x') + "\u2026");

  auto truncated = run(client.api.GetTunnel(Context(), "t1", "tok"));
  ASSERT_FALSE(truncated);
  EXPECT_TRUE(truncated.error().message().starts_with("get tunnel: "))
      << truncated.error().message();

  auto exact = run(client.api.GetTunnel(Context(), "t1", "tok"));
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->ID, "t1");
}

TEST(APIClientTest, DecodingFailuresCarryTheOperationsPrefix) {
  struct Case {
    const char* name;
    Op op;
    Answer answer;
    std::string prefix;
  };
  const Case cases[] = {
      {"create garbage", createOp, Answer::json(201, "<html>"), "create tunnel: "},
      {"create without token", createOp, Answer::json(201, R"({"tunnel":{"id":"t1"},"token":""})"),
       "create tunnel: incomplete response"},
      {"create without id", createOp,
       Answer::json(201, R"({"tunnel":{"hostname":"h"},"token":"k"})"),
       "create tunnel: incomplete response"},
      {"create empty body", createOp, status(201), "create tunnel: unexpected end of JSON input"},
      {"get tunnel", getTunnelOp, Answer::json(200, "[]"), "get tunnel: "},
      {"bind", bindOp, Answer::json(200, R"({"state":[]})"), "certificate response: "},
      {"get certificate", getCertOp, Answer::json(200, "{"), "certificate response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture server;
    server.setHandler([a = c.answer](const testing::Received&) { return a; });
    Client client(server.url());
    auto r = run(c.op(client.api, Context()));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.prefix)) << r.error().message();
    EXPECT_EQ(server.requestCount(), 1u);
  }
  {
    SCOPED_TRACE("delete ignores its answer");
    Fixture server;
    server.setHandler([](const testing::Received&) { return status(200, "not json"); });
    Client client(server.url());
    EXPECT_TRUE(run(client.api.DeleteTunnel(Context(), "t1", "tok")));
  }
}

TEST(APIClientTest, UnusableBaseFailsWithoutRetrying) {
  const char* bases[] = {"not a url", "ftp://127.0.0.1:1", "http://", "http://[::1"};
  for (const char* base : bases) {
    SCOPED_TRACE(base);
    Client client(base);
    auto r = run(client.api.GetTunnel(Context(), "t1", "tok"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(client.clock.waits().empty());
  }
}

TEST(WebSocketURLTest, SchemeHostPortAndPath) {
  struct Case {
    std::string base;
    std::string id;
    std::string want;
  };
  const Case cases[] = {
      {"https://api.example:8443/prefix?x=1#frag", "t1",
       "wss://api.example:8443/api/tunnel/t1/connect"},
      {"http://127.0.0.1:8080", "t1", "ws://127.0.0.1:8080/api/tunnel/t1/connect"},
      {"https://api.example/", "a b/c", "wss://api.example/api/tunnel/a%20b%2Fc/connect"},
      {"https://user:pw@api.example:9/p/q/", "t",
       "wss://user:pw@api.example:9/api/tunnel/t/connect"},
      {"http://[::1]:7000/x", "id?", "ws://[::1]:7000/api/tunnel/id%3F/connect"},
      {"HTTPS://Api.Example", "t", "wss://Api.Example/api/tunnel/t/connect"},
  };
  for (const auto& c : cases) {
    auto got = NewAPIClient(c.base).WebSocketURL(c.id);
    ASSERT_TRUE(got) << c.base << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.base;
  }
  for (const char* bad : {"http://[bad", "https://h:port/x", "http://h:80x"}) {
    EXPECT_FALSE(NewAPIClient(bad).WebSocketURL("t")) << bad;
  }
}

// Points OpenSSL's default trust at one CA file (and an empty directory) while alive.
class TrustedRoots {
 public:
  // caPEM goes into SSL_CERT_FILE; dirFiles (name, PEM) into the SSL_CERT_DIR directory.
  explicit TrustedRoots(const std::string& caPEM,
                        const std::vector<std::pair<std::string, std::string>>& dirFiles = {})
      : file_("SSL_CERT_FILE", dir_.write("ca.pem", caPEM)),
        certDir_("SSL_CERT_DIR", certDir(dirFiles)) {}

 private:
  std::string certDir(const std::vector<std::pair<std::string, std::string>>& files) {
    std::filesystem::create_directories(dir_.file("certs"));
    for (const auto& [name, pem] : files) dir_.write("certs/" + name, pem);
    return dir_.file("certs");
  }
  testsupport::TempDir dir_{"burrow-api-test"};
  testsupport::ScopedEnv file_, certDir_;
};

// A server certificate for localhost and 127.0.0.1, or for the given names, signed by ca.
testing::ServerTLS serverTLS(const identity::testca::TestCA& ca,
                             std::vector<std::string> dnsNames = {"localhost"},
                             std::vector<std::string> ipAddresses = {"127.0.0.1"}) {
  identity::testca::LeafOptions opts;
  opts.dnsNames = std::move(dnsNames);
  opts.ipAddresses = std::move(ipAddresses);
  auto leaf = ca.issueLeaf(opts);
  return {leaf.certPEM, leaf.keyPEM};
}

// The name under which OpenSSL looks a CA up in a certificate directory: "<hash>.0".
std::string hashedFileName(const identity::testca::TestCA& ca) {
  char name[32];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(ca.certificate()));
  return name;
}

TEST(APIClientTLSTest, VerifiesAgainstTrustedRootsAndHostName) {
  identity::testca::TestCA ca;
  identity::testca::TestCA other("Someone Else");
  Fixture goodServer(serverTLS(ca));
  Fixture wrongServer(serverTLS(ca, {"wrong.example"}, {"10.0.0.1"}));
  goodServer.setHandler(
      [](const testing::Received&) { return Answer::json(200, R"({"id":"t1"})"); });
  wrongServer.setHandler(
      [](const testing::Received&) { return Answer::json(200, R"({"id":"t1"})"); });
  auto port = [](const Fixture& f) { return std::to_string(f.port()); };

  struct Case {
    const char* name;
    std::string trusted;  // CA PEM put into SSL_CERT_FILE
    std::string base;
    bool ok;
    std::string sni;       // the server name the server saw (when ok)
    std::string errorHas;  // part of the error (when not ok)
  };
  const Case cases[] = {
      {"trusted CA, IP address", ca.certificatePEM(), "https://127.0.0.1:" + port(goodServer), true,
       "", ""},
      {"trusted CA, host name", ca.certificatePEM(), "https://localhost:" + port(goodServer), true,
       "localhost", ""},
      {"CA not trusted", other.certificatePEM(), "https://127.0.0.1:" + port(goodServer), false, "",
       "certificate verify failed"},
      {"IP address mismatch", ca.certificatePEM(), "https://127.0.0.1:" + port(wrongServer), false,
       "", "mismatch"},
      {"host name mismatch", ca.certificatePEM(), "https://localhost:" + port(wrongServer), false,
       "", "mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before = goodServer.requestCount() + wrongServer.requestCount();
    RecordingClock clock;
    std::optional<APIClient> api;
    {
      // The roots are read when the client is made.
      TrustedRoots roots(c.trusted);
      Options opts;
      opts.WaitClock = &clock;
      api = NewAPIClient(c.base, opts);
    }
    auto r = run(api->GetTunnel(Context(), "t1", "tok"));
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().message();
      auto seen = goodServer.received();
      ASSERT_EQ(seen.size() + wrongServer.requestCount(), before + 1);
      EXPECT_EQ(seen.back().sni, c.sni);
      EXPECT_EQ(seen.back().header("Authorization"), "Bearer tok");
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find(c.errorHas), std::string::npos) << r.error().message();
      EXPECT_EQ(goodServer.requestCount() + wrongServer.requestCount(), before)
          << "no request may pass an unverified handshake";
    }
  }
}

TEST(APIClientTLSTest, TrustedThroughCertificateDirectory) {
  identity::testca::TestCA ca;
  Fixture server(serverTLS(ca));
  server.setHandler([](const testing::Received&) { return Answer::json(200, R"({"id":"t1"})"); });
  struct Case {
    const char* name;
    std::string fileName;
    bool ok;
  };
  const Case cases[] = {{"hashed name", hashedFileName(ca), true},
                        {"other name is not looked up", "ca.pem", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingClock clock;
    // The directory is searched at each handshake, so it stays while the request runs.
    TrustedRoots roots("", {{c.fileName, ca.certificatePEM()}});
    auto api = NewAPIClient(server.url(), Options{.WaitClock = &clock});
    auto r = run(api.GetTunnel(Context(), "t1", "tok"));
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message());
  }
}

TEST(APIClientTLSTest, ClientsShareOneTLSContextWhileTheRootsStayNamedTheSame) {
  identity::testca::TestCA ca;
  Fixture server(serverTLS(ca));
  server.setHandler([](const testing::Received&) { return Answer::json(200, R"({"id":"t1"})"); });
  RecordingClock clock;
  TrustedRoots roots(ca.certificatePEM());
  const int before = identity::sharedTLSClientContextBuilds();
  std::vector<APIClient> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(NewAPIClient(server.url(), Options{.WaitClock = &clock}));
  }
  // Plain http needs no TLS context at all.
  clients.push_back(NewAPIClient("http://127.0.0.1:1", Options{.WaitClock = &clock}));
  EXPECT_EQ(identity::sharedTLSClientContextBuilds(), before + 1);
  for (std::size_t i = 0; i < 3; ++i) {
    auto r = run(clients[i].GetTunnel(Context(), "t1", "tok"));
    EXPECT_TRUE(r) << i << ": " << r.error().message();
  }
}

// Cancels at each scheduling step of a call in turn (resolve, connect, handshake, write, read,
// back-off): every run must end, and with the cancellation unless the call had already finished.
TEST(APIClientTLSTest, CancellationAtEveryStep) {
  identity::testca::TestCA ca;
  Fixture server(serverTLS(ca));
  // The first request for each id is refused with a 503, so the call also waits once. Its body
  // takes several reads, so that a cancellation can land between them, after the last bytes
  // have arrived.
  const std::string busy(17 * 1024, 'b');
  std::mutex mu;
  std::set<std::string> seenTargets;
  server.setHandler([&](const testing::Received& r) {
    std::lock_guard lock(mu);
    if (seenTargets.insert(r.target).second) return status(503, busy);
    return Answer::json(200, R"({"id":"t1"})");
  });
  RecordingClock clock;
  std::optional<APIClient> api;
  {
    TrustedRoots roots(ca.certificatePEM());
    // By name, so that the lookup is among the steps.
    api = NewAPIClient("https://localhost:" + std::to_string(server.port()),
                       Options{.WaitClock = &clock});
  }
  int finished = 0, cancelled = 0, lastError = 0;
  // Whether a step falls between the last body read and the wait depends on how the bytes
  // arrive, so the sweep is repeated (with fresh ids) until one has landed there.
  for (int sweep = 0; sweep < 8 && lastError == 0; ++sweep) {
    for (int trigger = 0; trigger < 1000; ++trigger) {
      SCOPED_TRACE(trigger);
      asio::io_context io;
      auto [ctx, cancel] = withCancel(Context());
      std::optional<Result<TunnelInfo>> out;
      const std::size_t waitsBefore = clock.waits().size();
      asio::co_spawn(
          io,
          api->GetTunnel(ctx, "s" + std::to_string(sweep) + "t" + std::to_string(trigger), "tok"),
          [&](std::exception_ptr, Result<TunnelInfo> r) { out.emplace(std::move(r)); });
      int steps = 0;
      while (io.run_one()) {
        if (steps++ == trigger) cancel();
      }
      ASSERT_TRUE(out.has_value()) << "the call never completed";
      if (steps <= trigger) {
        ASSERT_TRUE(*out) << out->error().message();
        ++finished;
        break;
      }
      if (*out) {
        ++finished;  // cancelled after the answer was in
        continue;
      }
      const Error& err = out->error();
      const APIError* apiErr = err.find<APIError>();
      // Cancelled right after the 503 arrived: the last error is returned, no wait starts.
      EXPECT_TRUE(err.is(Context::canceled()) || (apiErr != nullptr && apiErr->Status == 503))
          << err.message();
      if (apiErr != nullptr) ++lastError;
      // The bare context error comes only from a wait that had begun; a cancelled request
      // reports itself ("Get ...: context canceled").
      if (err.message() == "context canceled") {
        EXPECT_EQ(clock.waits().size(), waitsBefore + 1);
      } else if (apiErr == nullptr) {
        EXPECT_TRUE(err.message().starts_with("Get \"https://localhost:")) << err.message();
      }
      ++cancelled;
    }
  }
  EXPECT_GT(cancelled, 10);
  EXPECT_GE(lastError, 1) << "no cancellation landed between the answer and the wait";
  EXPECT_GE(finished, 1);
}

}  // namespace
}  // namespace burrow::api
