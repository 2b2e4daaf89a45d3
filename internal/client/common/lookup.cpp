/*
 * Resolves a host and port without blocking the calling coroutine. An ended context or an IP
 * literal is answered at once; otherwise a detached thread runs the lookup while the coroutine
 * sleeps on a timer. The thread stores its answer in state that both sides own and posts a wake-up
 * to the caller's executor; the end of the context cancels the same timer. If the caller leaves
 * first, the state is marked abandoned and the answer goes unused.
 */
#include "internal/client/common/lookup.h"

#include <netdb.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "internal/client/common/asio_context.h"
#include "internal/client/common/format.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace burrow {

Result<Endpoints> systemLookup(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    // errno holds the reason only for EAI_SYSTEM; the other codes have their text in gai_strerror.
    std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return fail(format("lookup %s: %s", host, why));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(res, &::freeaddrinfo);
  Endpoints out;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    tcp::endpoint ep;
    std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
    ep.resize(ai->ai_addrlen);
    out.push_back(ep);
  }
  return out;
}

std::optional<tcp::endpoint> literalEndpoint(std::string_view host, std::string_view port) {
  unsigned short number = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  // The number must fill the whole text: "80x" stops early and "70000" overflows the 16 bits, so
  // neither makes an endpoint.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size()) return std::nullopt;
  boost::system::error_code bad;
  auto addr = asio::ip::make_address(std::string(host), bad);
  if (bad) return std::nullopt;
  return tcp::endpoint(addr, number);
}

asio::awaitable<Result<Endpoints>> lookupHost(const Context& ctx, std::string host,
                                              std::string port, const LookupFunc& lookup) {
  if (ctx.done()) co_return fail(*ctx.err());
  if (auto ep = literalEndpoint(host, port)) co_return Endpoints{*ep};

  struct Shared {
    std::mutex mu;
    bool abandoned = false;
    std::optional<Result<Endpoints>> answer;
    asio::steady_timer* wake = nullptr;  // touched only on the caller's executor
    // Held here rather than by the thread, so that a thread that outlives its caller (and the
    // caller's io_context) never destroys a copy of it: a strand's copy needs its context.
    std::optional<asio::any_io_executor> ex;
  };
  // Marks the lookup abandoned however the caller ends, its frame destroyed included: from then
  // on the lookup thread no longer posts to the executor, which may be gone.
  struct Abandon {
    std::shared_ptr<Shared> shared;
    ~Abandon() {
      std::lock_guard lock(shared->mu);
      shared->abandoned = true;
      shared->wake = nullptr;
      shared->ex.reset();
    }
  };

  auto ex = co_await asio::this_coro::executor;
  // Set never to expire by itself: the wait below ends by being cancelled.
  asio::steady_timer wake(ex, asio::steady_timer::time_point::max());
  auto shared = std::make_shared<Shared>();
  shared->wake = &wake;
  shared->ex = ex;
  // Declared after wake and so destroyed before it: the pointer to the timer is cleared while the
  // timer still exists.
  Abandon abandon{shared};

  try {
    std::thread([shared, fn = lookup ? lookup : LookupFunc(systemLookup), host, port] {
      Result<Endpoints> answer = fail(format("lookup %s: no answer", host));
      try {
        answer = fn(host, port);
      } catch (const std::exception& e) {
        answer = fail(format("lookup %s: %s", host, e.what()));
      }
      // Held across the post as well, so that the caller cannot mark the lookup abandoned and drop
      // the executor between the test and its use.
      std::lock_guard lock(shared->mu);
      shared->answer = std::move(answer);
      if (!shared->abandoned && shared->ex) {
        asio::post(*shared->ex, [shared] {
          // The caller may have ended after this was posted; wake is null then and the timer is
          // gone.
          if (shared->wake != nullptr) shared->wake->cancel();
        });
      }
    }).detach();
  } catch (const std::system_error& e) {
    co_return fail(format("lookup %s: %s", host, e.what()));
  }

  {
    DoneGuard guard(ctx, ex, [&wake] { wake.cancel(); });
    co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // Both wake-ups look alike here, so the context is asked first: once it has ended, its error
  // wins even over an answer that has arrived.
  if (ctx.done()) co_return fail(*ctx.err());
  std::optional<Result<Endpoints>> answer;
  {
    std::lock_guard lock(shared->mu);
    answer = std::move(shared->answer);
  }
  if (!answer) co_return fail(format("lookup %s: abandoned", host));
  co_return std::move(*answer);
}

}  // namespace burrow
