// A bridge session fed an arbitrary sequence of server messages (control texts and binary data
// frames) over an in-memory WebSocket, with visitors whose TLS never completes. Whatever
// arrives, the session ends once the socket does, with every bridged connection released, and
// everything it wrote is a well-formed control message or a data frame of a connection it had.
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "fuzz/fuzz_support.h"
#include "internal/client/bridge/session.h"
#include "internal/client/bridge/wire.h"

namespace asio = boost::asio;
namespace bridge = burrow::bridge;

namespace {

struct Written {
  std::deque<std::pair<bool, std::string>> messages;
  bool closed = false;
};

// Hands out the scripted messages one per turn of the loop, then the end of the stream.
class ScriptedWs final : public bridge::WsConn {
 public:
  ScriptedWs(asio::any_io_executor ex, std::deque<std::pair<bool, std::string>> script,
             std::shared_ptr<Written> out)
      : ex_(ex), script_(std::move(script)), out_(std::move(out)) {}

  asio::awaitable<ReadResult> read(std::string& msg) override {
    co_await asio::post(ex_, asio::use_awaitable);
    if (aborted_) co_return ReadResult{asio::error::operation_aborted, false};
    if (script_.empty()) co_return ReadResult{asio::error::eof, false};
    auto [binary, data] = std::move(script_.front());
    script_.pop_front();
    msg = std::move(data);
    co_return ReadResult{{}, binary};
  }
  asio::awaitable<boost::system::error_code> write(bool binary, asio::const_buffer data) override {
    if (aborted_) co_return asio::error::operation_aborted;
    out_->messages.emplace_back(binary,
                                std::string(static_cast<const char*>(data.data()), data.size()));
    co_return boost::system::error_code{};
  }
  asio::awaitable<void> close(std::uint16_t, std::string_view) override {
    out_->closed = true;
    co_return;
  }
  void setReadLimit(std::size_t) override {}
  void abort() override { aborted_ = true; }

 private:
  asio::any_io_executor ex_;
  std::deque<std::pair<bool, std::string>> script_;
  std::shared_ptr<Written> out_;
  bool aborted_ = false;
};

// Each message: one byte (bit 0 set: binary), two bytes of length, the bytes.
std::deque<std::pair<bool, std::string>> split(std::string_view in) {
  std::deque<std::pair<bool, std::string>> out;
  while (in.size() >= 3) {
    bool binary = (static_cast<unsigned char>(in[0]) & 1) != 0;
    std::size_t n = (static_cast<unsigned char>(in[1]) << 8) | static_cast<unsigned char>(in[2]);
    in.remove_prefix(3);
    n = std::min(n, in.size());
    out.emplace_back(binary, std::string(in.substr(0, n)));
    in.remove_prefix(n);
  }
  return out;
}

std::shared_ptr<const burrow::config::Config> fuzzConfig() {
  auto cfg = std::make_shared<burrow::config::Config>();
  cfg->Hostname = "tunnel.test";
  cfg->Routes["@"] = {"127.0.0.1:9", ""};
  cfg->Routes["app"] = {"127.0.0.1:9", "v2"};
  return cfg;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // No certificate: every visitor handshake fails before a target is dialled.
  static auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  static auto cfg = fuzzConfig();

  auto script = split(std::string_view(reinterpret_cast<const char*>(data), size));
  // The ids the server opened, the only ones the client may send data or control for.
  std::set<std::uint32_t> opened;
  for (const auto& [binary, text] : script) {
    if (binary) continue;
    if (auto m = bridge::decodeControl(text); m && m->Type == "open" && m->Conn)
      opened.insert(*m->Conn);
  }

  asio::io_context io;
  auto written = std::make_shared<Written>();
  bridge::Dependencies deps;
  deps.tls = tls;
  // Every limit far beyond the loop's bound below: a connection that outlives the session
  // keeps the loop busy and fails the run instead of ending on a timer.
  for (auto* limit : {&deps.limits.write, &deps.limits.closeWait, &deps.limits.tlsHandshake,
                      &deps.limits.targetDial, &deps.limits.idleConn}) {
    *limit = std::chrono::hours(1);
  }
  std::weak_ptr<bridge::session> weak;
  {
    auto s = std::make_shared<bridge::session>(
        io.get_executor(), std::make_unique<ScriptedWs>(io.get_executor(), script, written), cfg,
        cfg->Routes, deps, std::chrono::hours(1), std::chrono::hours(2));
    weak = s;
    s->start();
  }
  // Everything is in memory: the loop runs out of work once the session has ended.
  io.run_for(std::chrono::seconds(20));
  BURROW_FUZZ_CHECK(io.stopped());
  BURROW_FUZZ_CHECK(weak.expired());
  BURROW_FUZZ_CHECK(written->closed);

  for (const auto& [binary, msg] : written->messages) {
    if (binary) {
      BURROW_FUZZ_CHECK(msg.size() >= 4);
      auto b = reinterpret_cast<const unsigned char*>(msg.data());
      std::uint32_t id = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) |
                         (std::uint32_t(b[2]) << 8) | std::uint32_t(b[3]);
      BURROW_FUZZ_CHECK(opened.contains(id));
      continue;
    }
    auto m = bridge::decodeControl(msg);
    BURROW_FUZZ_CHECK(m.has_value());
    BURROW_FUZZ_CHECK(m->Type == "pong" || m->Type == "reset" || m->Type == "end");
    if (m->Type != "pong") BURROW_FUZZ_CHECK(m->Conn && opened.contains(*m->Conn));
  }
  return 0;
}
