#pragma once
// Test helper: certificates made in-process (P-256 keys, SHA-256) and written as PEM files to a
// temporary directory that lives as long as the Pki. One authority signs the good leaves;
// another authority signs a leaf that nobody here trusts.
//
// Not thread-safe to build; the files are only read afterwards.

#include <filesystem>
#include <string>
#include <vector>

namespace kord::replication::testing {

// A key and a certificate chain (the leaf, then its authority), as the server's [ssl] has them.
struct Identity {
  std::string key;
  std::string chain;
};

class Pki {
 public:
  Pki();
  ~Pki();
  Pki(const Pki&) = delete;
  Pki& operator=(const Pki&) = delete;

  std::string ca;        // the group's authority (PEM)
  std::string other_ca;  // an authority nobody trusts here
  Identity node;         // from `ca`, for server and client use, names 127.0.0.1 and ::1
  Identity foreign;      // as `node`, but from `other_ca`
  Identity expired;      // as `node`, but valid two days ago to one day ago
  Identity server_only;  // as `node`, but for server use only

 private:
  std::filesystem::path dir_;
};

}  // namespace kord::replication::testing
