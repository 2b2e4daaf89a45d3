#include "internal/client/bridge/dial.h"

#include <unistd.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/client/bridge/ws.h"
#include "internal/client/common/format.h"
#include "internal/client/common/hostport.h"
#include "internal/client/common/timers.h"
#include "internal/client/proxyprotocol/proxyprotocol.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace burrow::bridge {

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Targets are normalised host:port text; anything else is dialled as a host without a port.
std::pair<std::string, std::string> splitTarget(std::string_view target) {
  auto hp = SplitHostPort(target);
  if (!hp) return {std::string(target), ""};
  return {std::string(hp->host), std::string(hp->port)};
}

boost::system::error_code registerAgain(tcp::socket& sock) {
  boost::system::error_code ec;
  const auto protocol = sock.local_endpoint(ec).protocol();
  if (ec) return ec;
  const auto fd = sock.release(ec);
  if (ec) return ec;
  sock.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

asio::awaitable<Result<void>> connectTarget(const Context& life, tcp::socket& sock,
                                            const std::string& target,
                                            std::chrono::steady_clock::duration timeout,
                                            const LookupFunc& lookup) {
  auto ex = sock.get_executor();
  auto [host, port] = splitTarget(target);
  bool timedOut = false;
  auto [dialCtx, endDial] = withTimeout(life, timeout);
  Watchdog dog(ex, [&] {
    timedOut = true;
    boost::system::error_code ignore;
    sock.close(ignore);
  });
  dog.arm(timeout);
  auto endpoints = co_await lookupHost(dialCtx, host, port, lookup);
  if (!endpoints && dialCtx.done() && !life.done()) timedOut = true;
  endDial();
  if (timedOut) co_return fail(errorf("dial tcp %s: i/o timeout", target));
  if (life.done()) co_return fail(errorf("dial tcp %s: %w", target, *life.err()));
  if (!endpoints) co_return fail(errorf("dial tcp: %w", endpoints.error()));
  if (endpoints->empty()) co_return fail(errorf("dial tcp: lookup %s: no such host", host));
  // One address after the other; a teardown or the time-out closes the socket and ends the
  // attempts.
  boost::system::error_code cec;
  for (const auto& ep : *endpoints) {
    boost::system::error_code ignore;
    sock.close(ignore);
    sock.open(ep.protocol(), cec);
    if (!cec) std::tie(cec) = co_await sock.async_connect(ep, use_tuple);
    if (!cec || timedOut || life.done()) break;
  }
  if (timedOut) co_return fail(errorf("dial tcp %s: i/o timeout", target));
  if (life.done()) co_return fail(errorf("dial tcp %s: %w", target, *life.err()));
  if (cec) co_return fail(errorf("dial tcp %s: %s", target, Error::fromErrorCode(cec).message()));
  boost::system::error_code ignore;
  sock.set_option(tcp::no_delay(true), ignore);
  // The connect's wait for room stays in the descriptor's registration, and each ack that frees
  // room after a write would then wake this thread for nothing. Registered again, the socket is
  // watched for input alone until a write has to wait.
  if (auto ec = registerAgain(sock))
    co_return fail(errorf("dial tcp %s: %s", target, Error::fromErrorCode(ec).message()));
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<std::expected<void, dialError>> dialTarget(
    const Context& life, tcp::socket& sock, const config::Route& route, std::string_view peer,
    std::string_view sni, std::chrono::steady_clock::duration timeout, const LookupFunc& lookup) {
  auto connected = co_await connectTarget(life, sock, route.Target, timeout, lookup);
  if (!connected) co_return std::unexpected(dialError{dialStep::connect, connected.error()});
  if (route.ProxyProtocol.empty()) co_return std::expected<void, dialError>{};
  auto wr = co_await proxyprotocol::writeProxyHeader(sock, route.ProxyProtocol, peer, sni);
  if (!wr) co_return std::unexpected(dialError{dialStep::proxyHeader, wr.error()});
  co_return std::expected<void, dialError>{};
}

}  // namespace burrow::bridge
