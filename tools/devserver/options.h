// Command line of burrow-devserver.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "internal/client/common/error.h"

namespace devserver {

struct Options {
  std::string apiListen = "127.0.0.1:8080";
  std::string publicListen = "127.0.0.1:8443";
  std::string dataDir = "devserver-data";
  std::string domain = "localhost";
  std::chrono::milliseconds heartbeat{15000};
  std::chrono::milliseconds idleTimeout{45000};
  std::chrono::seconds leafValidity{std::chrono::hours(24 * 90)};
  bool apiTLS = false;
  // Path in front of /api/tunnel for the HTTP operations ("/base"); empty for none.
  std::string apiPrefix;
  // Stop when standard input reaches its end (a parent that dies takes the server with it).
  bool exitOnStdinEOF = false;
  // Largest WebSocket message accepted from an attached client.
  std::size_t maxMessage = 4 + 262144;
  // Most live visitor connections per bridge, whatever the client announces.
  std::size_t maxConns = 1024;
  // Forward visitors up to maxConns even beyond the client's announced max_conns, so that the
  // client's own refusal can be exercised.
  bool ignoreClientMaxConns = false;
  // Bytes from the client that may wait for one visitor's socket; a visitor that lets more pile
  // up is reset, so that the bridge never waits for it.
  std::size_t visitorQueue = 16u << 20;
  // A visitor whose socket write has been under way for this long is reset as well.
  std::chrono::milliseconds visitorStall{30000};
  // Over wss, a bridge socket read of this many bytes (0: none) moves receiving to a thread of
  // its own while the client sends in bulk, so that the reader's thread only decrypts.
  std::size_t receiveAheadFrom = 128 * 1024;
  // Threads running the server; 0 for as many as cores, at most 8.
  std::size_t threads = 0;
  bool help = false;
};

// Parses argv[1..]; flags take "--name value" or "--name=value".
burrow::Result<Options> parseOptions(const std::vector<std::string>& args);

// "15s", "500ms", "1m30s", "2h", "90d".
burrow::Result<std::chrono::milliseconds> parseDuration(std::string_view text);

// Splits "HOST:PORT" or "[v6]:PORT".
burrow::Result<std::pair<std::string, unsigned short>> splitHostPort(std::string_view text);

// The number of threads to run: o.threads, or min(cores, 8) when 0.
std::size_t threadCount(const Options& o);

extern const char* const usageText;

}  // namespace devserver
