#pragma once
// TestCut: a TCP relay between one client and etcd that a test can cut and heal, to cut one
// member of a group off from etcd while the others still reach it. Listens on a free loopback
// port; while cut, every connection is closed as it comes and the open ones are shut.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace kord::cluster::testing {

class TestCut {
 public:
  explicit TestCut(std::uint16_t target_port);
  ~TestCut();
  TestCut(const TestCut&) = delete;
  TestCut& operator=(const TestCut&) = delete;

  std::uint16_t port() const { return port_; }
  void cut();
  void heal() { cut_.store(false); }

 private:
  void accept_loop();
  void relay(int client);

  std::uint16_t target_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> cut_{false};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<int> open_;                // guarded by mu_: every relayed socket, both ends
  std::vector<std::thread> threads_;     // guarded by mu_
  std::thread acceptor_;
};

}  // namespace kord::cluster::testing
