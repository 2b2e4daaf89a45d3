/*
 * Drives lookupHost on a local io_context, with injected lookups in place of real name servers,
 * and checks how a failed task is reported. Each lookup case starts a coroutine that writes into
 * an optional, runs the loop, then reads the result; an optional still empty means that the
 * coroutine never finished. The injected lookups answer, refuse or stall, which covers literals,
 * results, errors and the end of the context.
 */
#include "internal/client/common/lookup.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <optional>

#include "internal/client/common/task.h"
#include "internal/client/common/testing/lookup.h"

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace burrow {
namespace {

using Answer = std::optional<Result<Endpoints>>;

void start(asio::io_context& io, const Context& ctx, std::string host, std::string port,
           LookupFunc fn, Answer& out) {
  // The lambda itself is passed, not the awaitable it returns: co_spawn keeps it, and with it the
  // captures that the coroutine reads. out is held by reference and must outlive the run.
  asio::co_spawn(
      io,
      [&out, ctx, host, port, fn]() -> asio::awaitable<void> {
        out = co_await lookupHost(ctx, host, port, fn);
      },
      asio::detached);
}

TEST(LookupHost, AddressesNeedNoLookup) {
  struct Case {
    std::string host, port;
    tcp::endpoint want;
  };
  const Case cases[] = {
      {"127.0.0.1", "8080", {asio::ip::make_address("127.0.0.1"), 8080}},
      {"::1", "443", {asio::ip::make_address("::1"), 443}},
      {"192.0.2.7", "0", {asio::ip::make_address("192.0.2.7"), 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    testing::TestLookup lookup;  // stalls every name: a lookup would never finish
    asio::io_context io;
    Answer got;
    start(io, Context(), c.host, c.port, lookup.func(), got);
    io.run();
    ASSERT_TRUE(got && *got) << (got ? got->error().message() : "no answer");
    EXPECT_EQ(**got, Endpoints{c.want});
    EXPECT_EQ(lookup.asked(), 0);
  }
  // A port that is no number, or a name, is looked up.
  EXPECT_FALSE(literalEndpoint("127.0.0.1", "http"));
  // Above 65535, the largest port.
  EXPECT_FALSE(literalEndpoint("127.0.0.1", "70000"));
  EXPECT_FALSE(literalEndpoint("localhost", "80"));
  // Brackets must be taken off first, as SplitHostPort does.
  EXPECT_FALSE(literalEndpoint("[::1]", "80"));
}

TEST(LookupHost, AnswerAndFailureOfTheLookup) {
  testing::TestLookup lookup;
  lookup.answers["api.test"] = {tcp::endpoint(asio::ip::make_address("127.0.0.9"), 81)};
  asio::io_context io;
  Answer got;
  start(io, Context(), "api.test", "81", lookup.func(), got);
  io.run();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((**got)[0].address().to_string(), "127.0.0.9");

  Answer failed;
  LookupFunc refuse = [](const std::string& host, const std::string&) -> Result<Endpoints> {
    return fail("lookup " + host + ": no such host");
  };
  // The first run ended for lack of work and left io stopped; without a restart the next run would
  // return at once.
  io.restart();
  start(io, Context(), "gone.test", "80", refuse, failed);
  io.run();
  ASSERT_TRUE(failed && !*failed);
  EXPECT_EQ(failed->error().message(), "lookup gone.test: no such host");
}

// A lookup that never returns holds neither the caller nor io_context::run(): the end of the
// context (a cancel, a deadline) returns at once with the context's error.
TEST(LookupHost, StalledLookupEndsWithTheContext) {
  for (bool byDeadline : {false, true}) {
    SCOPED_TRACE(byDeadline ? "deadline" : "cancel");
    testing::TestLookup lookup;
    asio::io_context io;
    auto [ctx, cancel] = byDeadline ? withTimeout(Context(), 50ms) : withCancel(Context());
    Answer got;
    start(io, ctx, "stalled.test", "80", lookup.func(), got);
    // Waits until the lookup has been asked, so that the cancel meets one already under way; in
    // the deadline case the 50 ms timeout ends the context instead.
    std::thread canceller([&, cancel = cancel] {
      if (lookup.waitAsked(1) && !byDeadline) cancel();
    });
    auto began = std::chrono::steady_clock::now();
    // The bound turns a caller that hangs into a failed check rather than a test that never ends.
    io.run_for(5s);
    auto took = std::chrono::steady_clock::now() - began;
    canceller.join();
    EXPECT_TRUE(io.stopped());  // no work left behind
    EXPECT_LT(took, 1s);
    ASSERT_TRUE(got && !*got);
    EXPECT_TRUE(got->error().is(byDeadline ? Context::deadlineExceeded() : Context::canceled()))
        << got->error().message();
    cancel();
  }
}

TEST(TaskEnded, LogsTheFailureAndRunsTheCleanUp) {
  std::vector<std::string> lines;
  auto log =
      std::make_shared<Logger>([&](std::string_view e) { lines.emplace_back(e.substr(20)); });
  int cleaned = 0;
  asio::io_context io;
  asio::co_spawn(
      io, []() -> asio::awaitable<void> { co_return; }(),
      taskEnded(log, "quiet", [&] { ++cleaned; }));
  asio::co_spawn(
      io,
      []() -> asio::awaitable<void> {
        // Suspends once, so that the exception comes from a resumed coroutine and not from its
        // first step.
        co_await asio::post(asio::use_awaitable);
        throw std::runtime_error("boom");
      }(),
      taskEnded(log, "bridge reader", [&] { ++cleaned; }));
  io.run();
  // Two tasks ran, but only the failed one is to count: a normal return brings neither a clean-up
  // nor a log line.
  EXPECT_EQ(cleaned, 1);
  EXPECT_EQ(lines, std::vector<std::string>{"bridge reader failed: boom\n"});
}

}  // namespace
}  // namespace burrow
