// The bridge's TLS records in buffers of the connection's own, in place of memory BIOs: records
// go from a socket read to the SSL and from the SSL to a socket write with one copy each, and a
// growing buffer is never zero-filled.
#pragma once

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <cstddef>
#include <deque>
#include <vector>

namespace devserver {

// Every member is used under the lock that also serialises the SSL's calls.
struct RecordBuffers {
  // Received bytes, bytes[begin, end) not yet taken by the SSL. A block keeps its size from when
  // it was made, so that it is zero-filled once only.
  struct Block {
    std::vector<unsigned char> bytes;
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  // What the SSL reads, in the order received: the front block first.
  std::deque<Block> in;
  // Blocks the SSL has read to their end, for their owner to take back.
  std::vector<Block> used;
  // Records the SSL wrote, waiting for a socket write.
  std::vector<unsigned char> out;

  // Bytes in `in` the SSL has not taken yet.
  std::size_t pending() const;
  // Sets a BIO over these buffers as ssl's read and write BIO (ssl owns it); false when no BIO
  // could be made.
  bool attach(SSL* ssl);
};

}  // namespace devserver
