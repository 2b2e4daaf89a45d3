/*
 * Parses a PEM signing request and gathers its subject, DNS names, extension count, signature
 * algorithm and public key into a struct that stays usable after the parsed request is freed.
 */
#include "internal/client/identity/testing/csr.h"

namespace burrow::identity::testca {

CSRContent readCSR(const std::string& pem) {
  CSRContent out;
  BioPtr in(memoryBio(pem));
  X509ReqPtr req(PEM_read_bio_X509_REQ(in.get(), nullptr, nullptr, nullptr));
  if (!req) return out;
  const X509_NAME* name = X509_REQ_get_subject_name(req.get());
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
    // An attribute CN with the value a.test becomes CN=a.test; the explicit length keeps the value
    // exact even if it holds a NUL.
    out.subjectEntries.push_back(
        std::string(OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)))) + "=" +
        std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
                    ASN1_STRING_length(v)));
  }
  X509ExtensionStackPtr exts(X509_REQ_get_extensions(req.get()));
  out.extensionCount = exts ? sk_X509_EXTENSION_num(exts.get()) : 0;
  if (exts) {
    GeneralNamesPtr names(static_cast<GENERAL_NAMES*>(
        X509V3_get_d2i(exts.get(), NID_subject_alt_name, nullptr, nullptr)));
    // names is null when the request has no subject alternative name, and the loop is then
    // skipped. Other entry types, such as IP addresses, are passed over.
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
      const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
      if (gn->type == GEN_DNS) {
        out.dnsNames.emplace_back(
            reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
            ASN1_STRING_length(gn->d.dNSName));
      }
    }
  }
  out.signatureNid = X509_REQ_get_signature_nid(req.get());
  out.publicKey.reset(X509_REQ_get_pubkey(req.get()));
  return out;
}

}  // namespace burrow::identity::testca
