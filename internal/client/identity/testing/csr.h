// Reading certificate signing requests back in tests of the packages that write them.
#pragma once

#include <string>
#include <vector>

#include "internal/client/identity/openssl.h"

namespace burrow::identity::testca {

// What a CSR says, read back with OpenSSL; all empty when pem holds no request.
struct CSRContent {
  std::vector<std::string> subjectEntries;  // "CN=value" per attribute
  std::vector<std::string> dnsNames;
  int extensionCount = 0;
  int signatureNid = 0;
  PKeyPtr publicKey;
};

CSRContent readCSR(const std::string& pem);

}  // namespace burrow::identity::testca
