/*
 * Builds a certificate authority and a server certificate in memory with OpenSSL and returns both,
 * with the server key, as PEM text. make() self-signs the authority first, then issues the server
 * certificate from it. Helpers own OpenSSL objects through unique_ptr, turn failed calls into
 * std::runtime_error and encode through memory BIOs. derSHA256Hex reads a PEM certificate back and
 * hashes its DER form.
 */
#include "Testing/TestCertificates.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace tesk::testing {

namespace {

// One deleter for every OpenSSL type used here: overload resolution picks the matching free
// function, so Key, Cert and the local unique_ptrs all share it.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

// Turns a failed OpenSSL call into a std::runtime_error naming the step, instead of passing on a
// null or zero return.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("TestCertificates: ") + what);
}

Key makeKey() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EVP_EC_gen");
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  check(ext != nullptr, "X509V3_EXT_conf_nid");
  check(X509_add_ext(cert, ext.get(), -1) == 1, "X509_add_ext");
}

// A certificate for `key` named `commonName`, self-signed (an authority) when `issuer` is null.
Cert makeCert(EVP_PKEY* key, const std::string& commonName, X509* issuer,
              std::chrono::seconds validFor) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  // The value 2 encodes X.509 version 3, which the extensions added below require.
  check(X509_set_version(cert.get(), 2) == 1, "X509_set_version");
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "RAND_bytes");
  // Clearing the top bit keeps the 16-byte serial positive when it is read as a signed ASN.1
  // integer.
  serial[0] &= 0x7f;
  std::unique_ptr<BIGNUM, Free> number(BN_bin2bn(serial, sizeof serial, nullptr));
  check(number && BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert.get())), "serial");
  // Validity starts an hour in the past, so a client whose clock runs slightly behind does not see
  // the certificate as not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(validFor.count()));
  check(X509_set_pubkey(cert.get(), key) == 1, "X509_set_pubkey");
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert.get();
  if (!issuer) {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  // "hash" derives the identifier from the public key set above. An authority gets its identifier
  // here when it is made, so keyid:always can copy it into the certificates it issues.
  addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer) addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  // Returned unsigned: make() adds the remaining extensions and signs last, because a signature
  // covers only what is already in the certificate.
  return cert;
}

std::string readAll(BIO* bio) {
  char* data = nullptr;
  // BIO_get_mem_data points into the BIO's own buffer, so the string copy must be made before the
  // BIO is freed.
  const long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

std::string pemOf(X509* cert) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "PEM_write_bio_X509");
  return readAll(bio.get());
}

std::string pemOf(EVP_PKEY* key) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM_write_bio_PrivateKey");
  return readAll(bio.get());
}

}  // namespace

bool TestCertificates::isIPLiteral(const std::string& text) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

TestCertificates TestCertificates::make(const std::vector<std::string>& names,
                                        const TestCertificateOptions& options) {
  check(!names.empty(), "no server name");
  Key caKey = makeKey();
  Cert ca = makeCert(caKey.get(), options.authorityName, nullptr, options.validFor);
  check(X509_sign(ca.get(), caKey.get(), EVP_sha256()) > 0, "X509_sign CA");

  Key serverKey = makeKey();
  Cert server = makeCert(serverKey.get(), names.front(), ca.get(), options.validFor);
  std::string altNames;
  for (const auto& name : names) {
    if (!altNames.empty()) altNames += ",";
    altNames += (isIPLiteral(name) ? "IP:" : "DNS:") + name;
  }
  addExtension(server.get(), ca.get(), NID_subject_alt_name, altNames);
  addExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  addExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  // Signed with the authority's key after every extension is in place, so the signature covers
  // them.
  check(X509_sign(server.get(), caKey.get(), EVP_sha256()) > 0, "X509_sign server");

  return TestCertificates{pemOf(ca.get()), pemOf(server.get()), pemOf(serverKey.get())};
}

std::string TestCertificates::derSHA256Hex(const std::string& certificatePEM) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(certificatePEM.data(), static_cast<int>(certificatePEM.size())), BIO_free);
  Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  check(cert != nullptr, "PEM_read_bio_X509");
  unsigned char* der = nullptr;
  // i2d_X509 allocates der because it starts null. It is freed with OPENSSL_free before check can
  // throw.
  const int size = i2d_X509(cert.get(), &der);
  check(size > 0, "i2d_X509");
  unsigned char digest[32];
  const bool hashed =
      EVP_Digest(der, static_cast<std::size_t>(size), digest, nullptr, EVP_sha256(), nullptr) == 1;
  OPENSSL_free(der);
  check(hashed, "EVP_Digest");
  static const char* hex = "0123456789abcdef";
  std::string out;
  // Each digest byte becomes two hex digits, high nibble first, giving 64 characters for the
  // 32-byte SHA-256.
  for (unsigned char b : digest) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 0xF]);
  }
  return out;
}

}  // namespace tesk::testing
