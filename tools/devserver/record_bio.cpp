/*
 * Lets OpenSSL read and write TLS records in a connection's RecordBuffers through a custom BIO.
 * attach() ties the buffers to an SSL; from then on its reads drain in and move finished blocks to
 * used, while its writes append to out. The BIO keeps a bare pointer, so the buffers must stay at
 * their address while the SSL uses them.
 */
#include "tools/devserver/record_bio.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace devserver {

namespace {

RecordBuffers* buffersOf(BIO* b) { return static_cast<RecordBuffers*>(BIO_get_data(b)); }

int writeRecords(BIO* b, const char* data, std::size_t n, std::size_t* written) {
  auto* r = buffersOf(b);
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  r->out.insert(r->out.end(), p, p + n);
  *written = n;
  return 1;
}

int readRecords(BIO* b, char* data, std::size_t n, std::size_t* got) {
  auto* r = buffersOf(b);
  BIO_clear_retry_flags(b);
  std::size_t k = 0;
  // Across blocks: a record may begin at the end of one socket read and end in the next.
  while (k < n && !r->in.empty()) {
    auto& from = r->in.front();
    // For n = 100 with 60 bytes in the front block and 80 in the next, the steps are 60 and 40;
    // the first block moves to used and 40 bytes stay.
    const std::size_t step = std::min(n - k, from.end - from.begin);
    std::memcpy(data + k, from.bytes.data() + from.begin, step);
    from.begin += step;
    k += step;
    if (from.begin == from.end) {
      r->used.push_back(std::move(from));
      r->in.pop_front();
    }
  }
  *got = k;
  if (k == 0) {
    // Empty buffers are not the end of the stream: the retry flag makes the SSL ask for more
    // records.
    BIO_set_retry_read(b);
    return 0;
  }
  return 1;
}

long controlRecords(BIO* b, int cmd, long, void*) {
  auto* r = buffersOf(b);
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      // Nothing needs flushing, but the handshake flushes its BIO and takes 0 for a failure.
      return 1;
    case BIO_CTRL_PENDING:
      return static_cast<long>(r->pending());
    case BIO_CTRL_WPENDING:
      return static_cast<long>(r->out.size());
    default:
      return 0;
  }
}

struct MethodDeleter {
  void operator()(BIO_METHOD* m) const { BIO_meth_free(m); }
};

const BIO_METHOD* recordMethod() {
  static const std::unique_ptr<BIO_METHOD, MethodDeleter> method = [] {
    std::unique_ptr<BIO_METHOD, MethodDeleter> m(
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "bridge records"));
    if (m) {
      BIO_meth_set_write_ex(m.get(), writeRecords);
      BIO_meth_set_read_ex(m.get(), readRecords);
      BIO_meth_set_ctrl(m.get(), controlRecords);
    }
    return m;
  }();
  return method.get();
}

}  // namespace

std::size_t RecordBuffers::pending() const {
  std::size_t n = 0;
  for (const auto& b : in) n += b.end - b.begin;
  return n;
}

bool RecordBuffers::attach(SSL* ssl) {
  const BIO_METHOD* m = recordMethod();
  if (m == nullptr) return false;
  BIO* b = BIO_new(m);
  if (b == nullptr) return false;
  BIO_set_data(b, this);
  // OpenSSL refuses reads and writes on a BIO not marked initialised.
  BIO_set_init(b, 1);
  // One BIO both ways: the SSL holds the one reference.
  SSL_set_bio(ssl, b, b);
  return true;
}

}  // namespace devserver
