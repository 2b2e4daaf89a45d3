// Owning handles for OpenSSL objects, and OpenSSL's error queue turned into error values.
// Every OpenSSL object in the client lives in one of these; nothing is freed by hand.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <string_view>

#include "internal/client/common/error.h"

namespace burrow::identity {

namespace detail {

template <auto Free>
struct OpenSSLDeleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

inline void freeX509Stack(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
inline void freeExtensionStack(STACK_OF(X509_EXTENSION) * s) {
  sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free);
}
inline void freeBuffer(unsigned char* p) { OPENSSL_free(p); }

}  // namespace detail

template <class T, auto Free>
using OpenSSLPtr = std::unique_ptr<T, detail::OpenSSLDeleter<Free>>;

using X509Ptr = OpenSSLPtr<X509, X509_free>;
using X509ReqPtr = OpenSSLPtr<X509_REQ, X509_REQ_free>;
using X509NamePtr = OpenSSLPtr<X509_NAME, X509_NAME_free>;
using X509ExtensionPtr = OpenSSLPtr<X509_EXTENSION, X509_EXTENSION_free>;
using X509ExtensionStackPtr = OpenSSLPtr<STACK_OF(X509_EXTENSION), detail::freeExtensionStack>;
using X509StackPtr = OpenSSLPtr<STACK_OF(X509), detail::freeX509Stack>;
using X509StorePtr = OpenSSLPtr<X509_STORE, X509_STORE_free>;
using X509StoreCtxPtr = OpenSSLPtr<X509_STORE_CTX, X509_STORE_CTX_free>;
using GeneralNamePtr = OpenSSLPtr<GENERAL_NAME, GENERAL_NAME_free>;
using GeneralNamesPtr = OpenSSLPtr<GENERAL_NAMES, GENERAL_NAMES_free>;
using Asn1IA5StringPtr = OpenSSLPtr<ASN1_IA5STRING, ASN1_IA5STRING_free>;
using PKeyPtr = OpenSSLPtr<EVP_PKEY, EVP_PKEY_free>;
using PKeyCtxPtr = OpenSSLPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MdCtxPtr = OpenSSLPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using Pkcs8InfoPtr = OpenSSLPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
using BioPtr = OpenSSLPtr<BIO, BIO_free_all>;
using BignumPtr = OpenSSLPtr<BIGNUM, BN_free>;
using Asn1IntegerPtr = OpenSSLPtr<ASN1_INTEGER, ASN1_INTEGER_free>;
using Asn1TimePtr = OpenSSLPtr<ASN1_TIME, ASN1_TIME_free>;
using SslCtxPtr = OpenSSLPtr<SSL_CTX, SSL_CTX_free>;
using SslPtr = OpenSSLPtr<SSL, SSL_free>;
// Memory that OpenSSL allocated with OPENSSL_malloc (i2d_* output and the like).
using OpenSSLBufferPtr = OpenSSLPtr<unsigned char, detail::freeBuffer>;

// Empties this thread's OpenSSL error queue and returns its entries joined by "; ", or "" when it
// was empty.
std::string drainErrors();

// "what: <queued OpenSSL errors>", or just what when the queue was empty. The queue is emptied,
// so a later failure does not report stale entries.
Error opensslError(std::string_view what);

// A read-only memory BIO over data; data must outlive the BIO.
BioPtr memoryBio(std::string_view data);

// Everything written to a memory BIO so far.
std::string bioContents(BIO* bio);

}  // namespace burrow::identity
