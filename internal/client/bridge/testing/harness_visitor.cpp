// The visitor's TLS client, in a unit of its own: its TLS operations over the frame stream are
// the heavy part of the harness to compile.
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "internal/client/bridge/testing/harness.h"

namespace burrow::bridge::testing {

// Drives a TLS client over the frame stream and returns errors as values, so a test can check how
// a connection ended. The handshake comes first: it sends sni as the server name and checks the
// certificate against the same name.
asio::awaitable<boost::system::error_code> Visitor::handshake(const std::string& sni) {
  SSL_set_tlsext_host_name(tls.native_handle(), sni.c_str());
  tls.set_verify_callback(asio::ssl::host_name_verification(sni));
  auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client,
                                           asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<boost::system::error_code> Visitor::write(std::string data) {
  auto [ec, n] =
      co_await asio::async_write(tls, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<std::pair<boost::system::error_code, std::string>> Visitor::readAll() {
  std::string out;
  char buf[16384];
  while (true) {
    auto [ec, n] =
        co_await tls.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // Appended before the error check, so the text gathered so far is returned along with the
    // error.
    out.append(buf, n);
    if (ec) co_return std::pair{ec, out};
  }
}

asio::awaitable<void> Visitor::closeNotify() {
  SSL* ssl = tls.native_handle();
  int prior = SSL_get_shutdown(ssl);
  // The handler refers to these locals, so the function must outlast it. The flag covers a handler
  // that ran before the wait began, when its cancel had nothing to wake.
  bool finished = false;
  asio::steady_timer t(tls.get_executor(), asio::steady_timer::time_point::max());
  // With the peer's close_notify marked as received, the shutdown is complete once ours is sent.
  SSL_set_shutdown(ssl, prior | SSL_RECEIVED_SHUTDOWN);
  tls.async_shutdown([&](boost::system::error_code) {
    finished = true;
    t.cancel();
  });
  // Restores the real received state, or later reads would report the end at once. From prior 0,
  // the flags go to 2, then 3 once the alert is made, and back to 1 here.
  SSL_set_shutdown(
      ssl, (SSL_get_shutdown(ssl) & ~SSL_RECEIVED_SHUTDOWN) | (prior & SSL_RECEIVED_SHUTDOWN));
  while (!finished) co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace burrow::bridge::testing
