// The bridge's TLS records in buffers of the connection's own, in place of memory BIOs: records
// go from a socket read to the SSL and from the SSL to a socket write with one copy each, and a
// growing buffer is never zero-filled.
#pragma once

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <cstddef>
#include <vector>

namespace devserver {

// Every member is used under the lock that also serialises the SSL's calls, except where said.
struct RecordBuffers {
  // Bytes received for the SSL: in[inBegin, inEnd). The reader fills in behind inEnd outside
  // the lock while the SSL asks for more; only the reader's SSL calls read from it.
  std::vector<unsigned char> in;
  std::size_t inBegin = 0;
  std::size_t inEnd = 0;
  // Records the SSL wrote, waiting for a socket write.
  std::vector<unsigned char> out;

  // Sets a BIO over these buffers as ssl's read and write BIO (ssl owns it); false when no BIO
  // could be made.
  bool attach(SSL* ssl);
};

}  // namespace devserver
