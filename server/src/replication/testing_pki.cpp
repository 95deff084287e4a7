/*
 * Builds a small certificate setup for tests with OpenSSL: two self-signed authorities and several
 * leaves that differ in signer, validity or permitted use. Each leaf gets a fresh key, is signed
 * by its authority and is written as PEM into a private temporary directory, which is removed with
 * the object. The authorities must exist first, because leaves take their issuer name and
 * signature from them; their private keys stay in memory and are not written out. A failed step
 * that is checked ends construction with an exception.
 */
#include "replication/testing_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace kord::replication::testing {
namespace {

struct KeyFreer {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFreer {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFreer>;
using Cert = std::unique_ptr<X509, CertFreer>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("making test certificates: ") + what);
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EVP_EC_gen");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // No configuration database is attached, so extension values must be complete in themselves and
  // cannot refer to named sections.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, value);
  check(X509_add_ext(cert, ext, -1) == 1, "X509_add_ext");
  // X509_add_ext stores a copy, so this one still has to be freed here.
  X509_EXTENSION_free(ext);
}

struct Leaf {
  const char* uses = "serverAuth,clientAuth";
  // Days relative to now, negative for the past. Starting a day back makes a default leaf valid at
  // once.
  long from_days = -1;
  long to_days = 2;
};

// A certificate for `key` named `cn`: self-signed authority when `issuer` is null.
Cert make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key,
               const Leaf& leaf) {
  // Shared by all certificates of the process, so each gets its own serial number even when they
  // have the same issuer.
  static long serial = 1;
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), leaf.from_days * 86400L);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), leaf.to_days * 86400L);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // A self-signed certificate is its own issuer, so its subject name must be filled in before it
  // is copied as the issuer name.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (issuer == nullptr) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, leaf.uses);
    // Clients that connect by loopback address match it against these entries, not against the
    // common name.
    add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,IP:::1");
  }
  // Comes last because the signature covers everything set above. X509_sign returns the
  // signature's length, or 0 on failure, hence the comparison with 0.
  check(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0,
        "X509_sign");
  return cert;
}

void write_pem(const std::string& path, const std::vector<X509*>& certs, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, path.c_str());
  bool ok = true;
  for (X509* c : certs) ok = ok && PEM_write_X509(f, c) == 1;
  if (key != nullptr) {
    // The null cipher leaves the key unencrypted, so no passphrase is needed to load it.
    ok = ok && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  }
  // Closed before the result is checked, so a failed write does not leak the handle when check()
  // throws.
  std::fclose(f);
  check(ok, path.c_str());
}

}  // namespace

Pki::Pki() {
  auto pattern = (std::filesystem::temp_directory_path() / "kord_pki_XXXXXX").string();
  // mkdtemp replaces the X characters in place, so `pattern` holds the real directory name only
  // after this call.
  check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  dir_ = pattern;
  auto file = [&](const char* name) { return (dir_ / name).string(); };

  Key ca_key = new_key(), other_key = new_key();
  Cert ca_cert = make_cert(ca_key.get(), "Test Group CA", nullptr, nullptr, {});
  Cert other_cert = make_cert(other_key.get(), "Some Other CA", nullptr, nullptr, {});
  ca = file("ca.pem");
  other_ca = file("other-ca.pem");
  write_pem(ca, {ca_cert.get()}, nullptr);
  write_pem(other_ca, {other_cert.get()}, nullptr);

  auto identity = [&](const char* name, X509* issuer, EVP_PKEY* issuer_key, const Leaf& leaf) {
    Key key = new_key();
    Cert cert = make_cert(key.get(), name, issuer, issuer_key, leaf);
    Identity id{file((std::string(name) + ".key").c_str()),
                file((std::string(name) + ".pem").c_str())};
    write_pem(id.key, {}, key.get());
    write_pem(id.chain, {cert.get(), issuer}, nullptr);
    return id;
  };
  node = identity("node", ca_cert.get(), ca_key.get(), {});
  foreign = identity("foreign", other_cert.get(), other_key.get(), {});
  // Valid from 48 to 24 hours ago, so the dates alone make it unacceptable; its authority is the
  // same as for `node`.
  expired = identity("expired", ca_cert.get(), ca_key.get(), {.from_days = -2, .to_days = -1});
  server_only = identity("server-only", ca_cert.get(), ca_key.get(), {.uses = "serverAuth"});
}

Pki::~Pki() {
  // Taking an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

}  // namespace kord::replication::testing
