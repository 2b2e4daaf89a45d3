// The scripted bridge client's reads, compiled apart from its other steps: included by the unit
// per transport that instantiates them.
#pragma once

#include "tools/devserver/devserver_test_client.h"

namespace devserver::testclient {

// An error is only handed back in ec, so a test can expect the server's close; control() and
// controlAfterFrames() turn it into a failure.
template <class Stream>
Message BasicBridge<Stream>::read(std::chrono::milliseconds timeout) {
  return runStep(ioc_, [&]() -> asio::awaitable<Message> {
    // A fresh buffer per call loses nothing, as async_read stops at the end of one message.
    beast::flat_buffer buf;
    beast::get_lowest_layer(ws_).expires_after(timeout);
    auto [ec, n] = co_await ws_.async_read(buf, nothrow);
    beast::get_lowest_layer(ws_).expires_never();
    co_return Message{ec, ws_.got_binary(), beast::buffers_to_string(buf.data())};
  }());
}

template <class Stream>
json::object BasicBridge<Stream>::control(std::chrono::milliseconds timeout) {
  Message m = read(timeout);
  if (m.ec) {
    ADD_FAILURE() << "bridge read: " << m.ec.message();
    return {};
  }
  if (m.binary) {
    ADD_FAILURE() << "expected a control message, got a binary frame";
    return {};
  }
  return parseObject(m.data);
}

template <class Stream>
json::object BasicBridge<Stream>::controlAfterFrames(std::chrono::milliseconds timeout) {
  // The time-out starts anew for each message, so a steady flow of data frames can outlast it.
  for (;;) {
    Message m = read(timeout);
    if (m.ec) {
      ADD_FAILURE() << "bridge read: " << m.ec.message();
      return {};
    }
    if (!m.binary) return parseObject(m.data);
  }
}

}  // namespace devserver::testclient
