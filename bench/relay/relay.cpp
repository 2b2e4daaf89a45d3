// Measures the server's relay throughput on loopback: a bridge client (ws, or wss with --tls) and
// N visitors, each moving a fixed number of bytes visitor->client and then client->visitor. The
// client has a thread of its own and the visitors several, so that the server is what saturates.
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

#include "bench/relay/relay.h"

using namespace relaybench;

namespace {

// Returns the user plus system CPU time the process has used so far, or 0 when pid is unset or its
// stat file can't be read. Callers subtract two readings, so only differences matter.
double cpuSeconds(int pid) {
  if (pid <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  // The command name sits in parentheses and may itself hold spaces or parentheses, so counting
  // fields is only reliable after the last one. Skipping ") " lands on field 3, which is why the
  // loop starts at 3; utime and stime are fields 14 and 15.
  auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  // Both are in clock ticks: at 100 ticks per second, 250 + 50 ticks give 3.0 s.
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  // Options come in pairs; an unknown name is skipped with its value, and a last name without a
  // value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--api-port")
      a.apiPort = static_cast<unsigned short>(std::stoi(v));
    else if (k == "--public-port")
      a.publicPort = static_cast<unsigned short>(std::stoi(v));
    else if (k == "--streams")
      a.streams = std::stoi(v);
    else if (k == "--mib")
      a.bytes = std::stoull(v) << 20;
    else if (k == "--server-pid")
      a.serverPid = std::stoi(v);
    else if (k == "--tls")
      a.caFile = v;
    else if (k == "--visitor-threads")
      a.visitorThreads = std::max(1, std::stoi(v));
    else if (k == "--pings")
      a.pings = std::max(0, std::stoi(v));
  }
  if (a.apiPort == 0 || a.publicPort == 0) {
    std::cerr << "usage: burrow-devserver-bench --api-port P --public-port P [--streams N] "
                 "[--mib MiB-per-stream-and-direction] [--server-pid PID] [--tls CA-FILE] "
                 "[--visitor-threads N] [--pings N]\n";
    return 2;
  }
  try {
    asio::ssl::context tls(asio::ssl::context::tls_client);
    if (!a.caFile.empty()) {
      tls.load_verify_file(a.caFile);
      tls.set_verify_mode(asio::ssl::verify_peer);
    }
    auto [id, token] = createTunnel(a, tls);
    std::string host = hostnameOf(a, tls, id, token);
    // Set before the bridge coroutine starts: in ping mode it takes this many bytes off each
    // connection before echoing.
    a.helloSize = visitorHello(host).size();
    Shared sh;
    asio::io_context bridgeCtx, visitorCtx;
    // An exception that ends a coroutine comes out of the run() call of its io_context.
    auto rethrow = [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    };
    if (a.caFile.empty()) {
      asio::co_spawn(bridgeCtx, bridgeWs(a, id, token, sh), rethrow);
    } else {
      asio::co_spawn(bridgeCtx, bridgeWss(a, id, token, sh, tls), rethrow);
    }
    std::thread bt([&] { bridgeCtx.run(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the attach finish
    if (a.pings > 0) {
      asio::co_spawn(visitorCtx, pingVisitor(a, host, sh), rethrow);
      try {
        visitorCtx.run();
      } catch (...) {
        // The bridge thread must be stopped and joined before the exception leaves this scope,
        // since destroying a joinable std::thread terminates the program.
        bridgeCtx.stop();
        bt.join();
        throw;
      }
      // The bridge's echo loop goes on reading after the last round trip, so its context is
      // stopped rather than left to run dry.
      bridgeCtx.stop();
      bt.join();
      auto& r = sh.rttMicros;
      std::sort(r.begin(), r.end());
      auto at = [&](double q) {
        // With 1000 sorted samples, at(0.99) reads index 990; the min keeps the index within the
        // vector.
        return r[std::min(r.size() - 1, static_cast<std::size_t>(q * r.size()))];
      };
      std::printf("%s, %zu round trips of 64 bytes: p50 %.0f us, p99 %.0f us, p99.9 %.0f us\n",
                  a.caFile.empty() ? "ws" : "wss", r.size(), at(0.5), at(0.99), at(0.999));
      return 0;
    }
    // Taken before any visitor runs: spawned coroutines wait until a thread calls
    // visitorCtx.run(). The upstream time therefore includes the visitors' connects.
    double cpu0 = cpuSeconds(a.serverPid);
    auto t0 = Clock::now();
    for (int i = 0; i < a.streams; ++i) {
      asio::co_spawn(visitorCtx, visitor(a, host, sh), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
    }
    std::vector<std::thread> vts;
    // More threads than streams would have nothing to do: 2 streams with 4 threads allowed start
    // 2.
    for (int i = 0; i < std::min(a.visitorThreads, a.streams); ++i) {
      vts.emplace_back([&] { visitorCtx.run(); });
    }
    while (!sh.upstreamDone) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Splits the server's CPU time between the two directions, to within the 1 ms polling step.
    double cpu1 = cpuSeconds(a.serverPid);
    for (auto& t : vts) t.join();
    double cpu2 = cpuSeconds(a.serverPid);
    // The bridge writes downStart after it sets upstreamDone, so the join has to come before the
    // times are read below.
    bridgeCtx.stop();
    bt.join();

    double total = static_cast<double>(a.bytes) * a.streams / (1 << 20);
    double up = std::chrono::duration<double>(sh.upEnd - t0).count();
    double down = std::chrono::duration<double>(sh.downEnd - sh.downStart).count();
    std::printf("%s, streams %d, %.0f MiB each way\n", a.caFile.empty() ? "ws" : "wss", a.streams,
                total);
    std::printf("  visitor->client %8.0f MiB/s  (%.2fs, %zu MiB relayed", total / up, up,
                sh.upBytes.load() >> 20);
    // Relative to one core, so 3 s of CPU time in a 2 s phase prints 150%.
    if (a.serverPid > 0) std::printf(", server cpu %.0f%%", 100 * (cpu1 - cpu0) / up);
    std::printf(")\n  client->visitor %8.0f MiB/s  (%.2fs, %zu MiB relayed", total / down, down,
                sh.downBytes.load() >> 20);
    if (a.serverPid > 0) std::printf(", server cpu %.0f%%", 100 * (cpu2 - cpu1) / down);
    std::printf(")\n");
  } catch (const std::exception& e) {
    std::cerr << "bench: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
