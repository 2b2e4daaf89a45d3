// An in-memory bridge WebSocket whose messages a test feeds and whose writes it can hold; it
// records how many messages each batched write carried. With direct set it also takes writes
// from the producers' threads (tryWrite), unless a write is held or refuseDirect says no. With
// sealAhead set too, before the session starts, it takes messages through seal() (kept in
// sealed until a write takes them, ahead of its own). With closeReads set, close() waits for the
// server's answer as the real transport does, on a read of its own when no read is under way;
// mostReads tells whether a read ever overlapped another (close()'s included).
#pragma once

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/client/bridge/testing/harness.h"
#include "internal/client/bridge/ws.h"

namespace burrow::bridge::testing {

class FakeWs final : public WsConn {
 public:
  explicit FakeWs(asio::any_io_executor ex)
      : readWake_(ex, asio::steady_timer::time_point::max()),
        writeWake_(ex, asio::steady_timer::time_point::max()),
        closeWake_(ex, asio::steady_timer::time_point::max()) {}

  std::deque<std::pair<bool, std::string>> toRead;
  std::vector<std::pair<bool, std::string>> written;
  bool holdWrites = false;
  std::size_t writesStarted = 0;  // writes the session began, held or not
  bool aborted = false;
  std::optional<std::pair<int, std::string>> closedWith;
  std::vector<std::size_t> batches;  // messages per writeMany, in order
  bool direct = false;
  bool refuseDirect = false;
  bool oweDirect = false;                // a taken tryWrite leaves bytes owed: a write must follow
  std::size_t directTaken = 0;           // tryWrite calls that took their messages
  std::function<void()> duringTryWrite;  // runs inside each tryWrite that takes its messages
  bool owed = false;                     // bytes are owed and no write has sent them yet
  bool sealAhead = false;
  std::vector<std::pair<bool, std::string>> sealed;  // sealed, not yet taken by a write
  std::size_t sealCalls = 0;
  std::function<void()> duringSeal;  // runs inside each seal()
  bool closeReads = false;
  // As a transport that sends on a thread of its own: since when that thread has been sending
  // (sendingSince), the function it calls when a send fails, and the failure every write then
  // reports.
  std::chrono::steady_clock::time_point sending = std::chrono::steady_clock::time_point::max();
  std::function<void()> sendFailure;
  boost::system::error_code failWrites;
  std::size_t readsUnderway = 0;
  std::size_t mostReads = 0;

  void feed(bool binary, std::string m) {
    toRead.emplace_back(binary, std::move(m));
    readWake_.cancel();
  }
  void release() {
    holdWrites = false;
    writeWake_.cancel();
  }

  asio::awaitable<ReadResult> read(std::string& out) override {
    Reading reading(*this);
    while (toRead.empty() && !aborted) {
      readWake_.expires_at(asio::steady_timer::time_point::max());
      co_await readWake_.async_wait(use_tuple);
    }
    if (aborted) co_return ReadResult{asio::error::operation_aborted, false};
    auto [binary, m] = std::move(toRead.front());
    toRead.pop_front();
    out = std::move(m);
    co_return ReadResult{{}, binary};
  }
  asio::awaitable<boost::system::error_code> write(bool binary, asio::const_buffer d) override {
    if (auto ec = co_await writeSealed()) co_return ec;
    ++writesStarted;
    while (holdWrites && !aborted) {
      writeWake_.expires_at(asio::steady_timer::time_point::max());
      co_await writeWake_.async_wait(use_tuple);
    }
    if (aborted) co_return asio::error::operation_aborted;
    written.emplace_back(binary, std::string(static_cast<const char*>(d.data()), d.size()));
    co_return boost::system::error_code{};
  }
  asio::awaitable<boost::system::error_code> writeMany(std::span<const WsMessage> m) override {
    if (failWrites) co_return failWrites;
    batches.push_back(sealed.size() + m.size());
    owed = false;  // whatever was owed goes out ahead of these
    if (m.empty()) co_return co_await writeSealed();
    co_return co_await WsConn::writeMany(m);
  }
  std::chrono::steady_clock::time_point sendingSince() const override { return sending; }
  void onSendFailure(std::function<void()> fn) override { sendFailure = std::move(fn); }
  bool sealsAhead() const override { return direct && sealAhead; }
  void seal(std::span<const WsMessage> m) override {
    ++sealCalls;
    for (const auto& w : m)
      sealed.emplace_back(w.binary,
                          std::string(static_cast<const char*>(w.data.data()), w.data.size()));
    if (duringSeal) duringSeal();
  }
  std::size_t sealedBytes() const override {
    std::size_t n = 0;
    for (const auto& [binary, bytes] : sealed) n += bytes.size();
    return n;
  }
  bool writesFromAnyThread() const override { return direct; }
  bool messageBuffered() const override { return !toRead.empty(); }
  TryWrite tryWrite(std::span<const WsMessage> m) override {
    if (!direct || refuseDirect || holdWrites || aborted || owed) return TryWrite::refused;
    ++directTaken;
    written.insert(written.end(), sealed.begin(), sealed.end());
    sealed.clear();
    for (const auto& w : m)
      written.emplace_back(w.binary,
                           std::string(static_cast<const char*>(w.data.data()), w.data.size()));
    owed = oweDirect;
    if (duringTryWrite) duringTryWrite();
    return oweDirect ? TryWrite::owed : TryWrite::sent;
  }
  asio::awaitable<void> close(std::uint16_t code, std::string_view reason) override {
    if (!closedWith) closedWith = std::pair{int(code), std::string(reason)};
    if (closeReads && readsUnderway == 0) {
      // Only an abort ends this wait: the fake's server never answers.
      Reading reading(*this);
      while (!aborted) {
        closeWake_.expires_at(asio::steady_timer::time_point::max());
        co_await closeWake_.async_wait(use_tuple);
      }
    }
    abort();
  }
  void setReadLimit(std::size_t) override {}
  void abort() override {
    aborted = true;
    readWake_.cancel();
    writeWake_.cancel();
    closeWake_.cancel();
  }

 private:
  struct Reading {
    explicit Reading(FakeWs& w) : ws(w) {
      ws.mostReads = std::max(ws.mostReads, ++ws.readsUnderway);
    }
    ~Reading() { --ws.readsUnderway; }
    FakeWs& ws;
  };

  // What is sealed goes ahead of a write's own messages, as taken when the write begins.
  asio::awaitable<boost::system::error_code> writeSealed() {
    if (sealed.empty()) co_return boost::system::error_code{};
    auto taken = std::exchange(sealed, {});
    ++writesStarted;
    while (holdWrites && !aborted) {
      writeWake_.expires_at(asio::steady_timer::time_point::max());
      co_await writeWake_.async_wait(use_tuple);
    }
    if (aborted) co_return asio::error::operation_aborted;
    written.insert(written.end(), taken.begin(), taken.end());
    co_return boost::system::error_code{};
  }

  asio::steady_timer readWake_, writeWake_, closeWake_;
};

}  // namespace burrow::bridge::testing
