#include "dbnet/tls_profile.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "dbnet/client_auth.h"
#include "dbnet/pem_files.h"

namespace kord::dbnet::tls {
namespace {

// The intermediate profile's cipher list, version 4. OpenSSL 3 leaves out the 3DES suites at
// its default security level on its own.
constexpr const char* INTERMEDIATE_CIPHERS =
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES128-SHA256:ECDHE-RSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA:"
    "ECDHE-RSA-AES256-SHA384:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA384:"
    "ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA:DHE-RSA-AES128-SHA256:DHE-RSA-AES128-SHA:"
    "DHE-RSA-AES256-SHA256:DHE-RSA-AES256-SHA:ECDHE-ECDSA-DES-CBC3-SHA:"
    "ECDHE-RSA-DES-CBC3-SHA:EDH-RSA-DES-CBC3-SHA:AES128-GCM-SHA256:AES256-GCM-SHA384:"
    "AES128-SHA256:AES256-SHA256:AES128-SHA:AES256-SHA:DES-CBC3-SHA:!DSS";

std::unexpected<std::string> library_failure() { return std::unexpected(drain_library_errors()); }

// DHE parameters of the named group ffdhe2048, handed to the context.
bool use_ffdhe2048(SSL_CTX* ctx) {
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
  if (!pctx) return false;
  EVP_PKEY* params = nullptr;
  char group[] = "ffdhe2048";
  OSSL_PARAM settings[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_end()};
  bool ok = EVP_PKEY_paramgen_init(pctx) == 1 && EVP_PKEY_CTX_set_params(pctx, settings) == 1 &&
            EVP_PKEY_paramgen(pctx, &params) == 1;
  EVP_PKEY_CTX_free(pctx);
  if (!ok) return false;
  // On success the context owns the parameters.
  if (SSL_CTX_set0_tmp_dh_pkey(ctx, params) != 1) {
    EVP_PKEY_free(params);
    return false;
  }
  return true;
}

// A context of `method` with the profile's options, versions and suites, and the key and chain.
std::expected<ContextPtr, std::string> profiled(const SSL_METHOD* method,
                                                const std::string& key_file,
                                                const std::string& chain_file,
                                                std::string* file_note) {
  ERR_clear_error();
  ContextPtr context(SSL_CTX_new(method));
  if (!context) return library_failure();
  SSL_CTX* ctx = context.get();
  // TLS 1.0 as the floor, as the runtime's own contexts set it; the security level refuses
  // everything below TLS 1.2 anyway.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION) != 1) return library_failure();
  SSL_CTX_set_options(ctx, SSL_OP_NO_SSLv3 | SSL_OP_NO_COMPRESSION | SSL_OP_SINGLE_DH_USE |
                               SSL_OP_SINGLE_ECDH_USE | SSL_OP_CIPHER_SERVER_PREFERENCE |
                               SSL_OP_NO_TLSv1_3);
  if (SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) != 1) return library_failure();
  if (SSL_CTX_set_cipher_list(ctx, INTERMEDIATE_CIPHERS) != 1) return library_failure();
  // Each refusal of a file also gets a note naming the file and the problem in words; the
  // library's own text stays the error.
  auto note = [&](std::string text) {
    if (file_note) *file_note = std::move(text);
  };
  if (SSL_CTX_use_certificate_chain_file(ctx, chain_file.c_str()) != 1) {
    note(describe_refused_pem(PemRole::CertificateChain, chain_file));
    return library_failure();
  }
  // No passphrase can be asked for: without this a protected key would prompt on a terminal.
  SSL_CTX_set_default_passwd_cb(ctx, [](char*, int, int, void*) { return 0; });
  if (SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    // The library compares the key with the chain's first certificate as it loads it.
    note(library_reports_key_mismatch() ? describe_key_mismatch(key_file, chain_file)
                                        : describe_refused_pem(PemRole::PrivateKey, key_file));
    return library_failure();
  }
  // Without this check a key that does not match the chain is taken silently and every
  // handshake fails later.
  if (SSL_CTX_check_private_key(ctx) != 1) {
    note(describe_key_mismatch(key_file, chain_file));
    return library_failure();
  }
  return context;
}

}  // namespace

std::string drain_library_errors() {
  std::string text;
  const char* data = nullptr;
  int flags = 0;
  while (unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
    char entry[256];
    ERR_error_string_n(code, entry, sizeof entry);
    if (!text.empty()) text += ", ";
    text += entry;
    if (data && *data && (flags & ERR_TXT_STRING)) {
      text += ":";
      text += data;
    }
  }
  if (text.empty()) text = "unknown TLS library error";
  return text;
}

std::expected<ContextPtr, std::string> make_server_context(
    const std::string& key_file, const std::string& chain_file,
    const std::optional<std::string>& client_ca_file, std::string* file_note) {
  auto context = profiled(TLS_server_method(), key_file, chain_file, file_note);
  if (!context) return context;
  if (!use_ffdhe2048(context->get())) return library_failure();
  if (client_ca_file) {
    auto loaded = load_client_authorities(context->get(), *client_ca_file);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
  }
  return context;
}

std::expected<ContextPtr, std::string> make_client_context(const std::string& key_file,
                                                           const std::string& chain_file,
                                                           const std::string& ca_file,
                                                           std::string* file_note) {
  auto context = profiled(TLS_client_method(), key_file, chain_file, file_note);
  if (!context) return context;
  auto loaded = load_authorities(context->get(), ca_file, false);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  SSL_CTX_set_verify(context->get(), SSL_VERIFY_PEER, nullptr);
  return context;
}

}  // namespace kord::dbnet::tls
