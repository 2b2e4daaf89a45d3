// PROXY protocol headers (version 1 text line, version 2 binary) that tell a local target the
// visitor's address; the destination is always an unspecified address and port 443.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/client/common/error.h"

namespace burrow::proxyprotocol {

struct Peer {
  std::vector<std::uint8_t> addr;  // 4 bytes (IPv4, also for IPv4-mapped IPv6) or 16 bytes
  std::uint16_t port = 0;
  bool usable = false;
};

// The visitor's address from "host:port" ("[v6]:port"); a host name or zone is not usable.
Peer parsePeer(std::string_view peer);

std::string proxyV1(std::string_view peer);
std::string proxyV2(std::string_view peer, std::string_view sni);

// The header for a route's version ("v1" or "v2"), or "unknown proxy protocol %q".
Result<std::string> buildHeader(std::string_view version, std::string_view peer,
                                std::string_view sni);

// Writes the whole header with one write before any other byte of the connection.
template <class AsyncWriteStream>
boost::asio::awaitable<Result<void>> writeProxyHeader(AsyncWriteStream& w, std::string_view version,
                                                      std::string_view peer, std::string_view sni) {
  auto header = buildHeader(version, peer, sni);
  if (!header) co_return fail(header.error());
  auto [ec, n] = co_await boost::asio::async_write(
      w, boost::asio::buffer(*header), boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return fail(Error::fromErrorCode(ec));
  co_return Result<void>{};
}

}  // namespace burrow::proxyprotocol
