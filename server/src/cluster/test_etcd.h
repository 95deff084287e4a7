#pragma once
// TestEtcd: a real one-member etcd for the unit tests, in a temporary directory on free
// loopback ports, stopped by its PID when the object goes. The tests skip when the etcd
// program is missing and fail when it is there but did not start (`why_not()` says why).

#include <string>
#include <sys/types.h>

#include "config/host_addr.h"

namespace kord::cluster::testing {

class TestEtcd {
 public:
  TestEtcd();
  ~TestEtcd();
  TestEtcd(const TestEtcd&) = delete;
  TestEtcd& operator=(const TestEtcd&) = delete;

  bool available() const { return pid_ > 0; }
  // False when the etcd program is missing (skip); true but not available: it failed to start.
  bool installed() const { return installed_; }
  const std::string& why_not() const { return why_not_; }
  config::HostPort client_address() const;
  // Stops (SIGSTOP) or resumes (SIGCONT) the member, to make it answer nothing.
  void pause();
  void resume();

 private:
  pid_t pid_ = -1;
  bool installed_ = true;
  std::uint16_t client_port_ = 0;
  std::string dir_;
  std::string why_not_;
};

// A loopback port that was free a moment ago.
std::uint16_t free_port();

}  // namespace kord::cluster::testing
