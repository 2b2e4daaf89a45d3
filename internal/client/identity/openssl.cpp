/*
 * Turns OpenSSL's per-thread error queue into a single string for an Error, and moves bytes into
 * and out of memory BIOs.
 */
#include "internal/client/identity/openssl.h"

#include <climits>

namespace burrow::identity {

std::string drainErrors() {
  std::string text;
  // ERR_get_error removes the oldest entry and gives 0 once none is left, so the text runs from
  // the first error to the last.
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

Error opensslError(std::string_view what) {
  std::string queued = drainErrors();
  std::string text(what);
  if (!queued.empty()) {
    text += ": ";
    text += queued;
  }
  return Error(std::move(text));
}

BioPtr memoryBio(std::string_view data) {
  // A BIO length is an int; larger inputs are not PEM files this client reads.
  if (data.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

std::string bioContents(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  if (n <= 0 || data == nullptr) return {};
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace burrow::identity
