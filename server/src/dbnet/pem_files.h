#pragma once
// Why the TLS library refused a PEM file, in words and naming the file.
//
// The library's own error text (kept, and shown after "Couldn't bind to secure port: ") tells
// a developer which call failed; an operator wants to know which file and what is wrong with
// it. These functions look at the file themselves (never through the library, so its error
// queue stays as it was) and say: it does not exist, cannot be read (with the OS reason), is a
// directory, is empty, is not PEM at all, holds no block of the kind wanted, holds a key
// protected by a passphrase, or holds a damaged block.

#include <string>

namespace kord::dbnet::tls {

enum class PemRole {
  CertificateChain,  // the server certificate first, then its intermediates
  PrivateKey,        // the server certificate's private key, unprotected
};

// "TLS certificate chain file '<path>' does not exist", "TLS private key file '<path>' holds no
// private key (no \"-----BEGIN ... PRIVATE KEY-----\" block)", and so on.
std::string describe_refused_pem(PemRole role, const std::string& path);

// Whether the TLS library's last queued error (looked at, not taken) says that a private key
// does not match the certificate it was loaded beside.
bool library_reports_key_mismatch();

// "TLS private key file '<key>' does not match the certificate in '<chain>' (its first one)".
std::string describe_key_mismatch(const std::string& key_file, const std::string& chain_file);

}  // namespace kord::dbnet::tls
