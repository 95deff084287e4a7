/*
 * Relays TCP connections from a loopback port to a target port, with one thread accepting and one
 * more per connection. cut() sets a flag and shuts the registered sockets; the accept loop and the
 * relays check the flag, so new connections are closed and running relays end. The list of open
 * sockets and the list of threads are shared under one mutex.
 */
#include "cluster/test_cut.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace kord::cluster::testing {
namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

TestCut::TestCut(std::uint16_t target_port) : target_(target_port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel choose a free port; getsockname() then reads back which one.
  auto addr = loopback(0);
  ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener_, 64);
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The acceptor is joined first, so no relay thread can be added afterwards. cut() then makes the
// running relays end.
TestCut::~TestCut() {
  stopping_.store(true);
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  ::close(listener_);
  cut();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // The threads are moved out and joined without the lock, because each relay takes the same
    // mutex on its way out and a join under it would deadlock.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void TestCut::cut() {
  // Set before the sockets are shut, so that a relay still connecting, and not yet in the list,
  // sees the flag when it reaches its loop.
  cut_.store(true);
  std::lock_guard lock(mu_);
  for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
}

void TestCut::accept_loop() {
  while (!stopping_.load()) {
    pollfd p{listener_, POLLIN, 0};
    // The 100 ms limit bounds how long the loop can go without looking at the stop flag.
    if (::poll(&p, 1, 100) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    if (cut_.load()) {
      ::close(client);
      continue;
    }
    std::lock_guard lock(mu_);
    threads_.emplace_back([this, client] { relay(client); });
  }
}

void TestCut::relay(int client) {
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto addr = loopback(target_);
  if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(server);
    ::close(client);
    return;
  }
  {
    std::lock_guard lock(mu_);
    open_.push_back(client);
    open_.push_back(server);
  }
  pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
  char buf[16384];
  bool open = true;
  while (open && !cut_.load()) {
    if (::poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2 && open; ++i) {
      // Hang-ups and errors count as events too: the read then returns 0 or -1, which ends the
      // relay in both directions.
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0 || ::write(fds[1 - i].fd, buf, static_cast<std::size_t>(n)) != n) open = false;
    }
  }
  {
    // Removed from the list before they are closed: otherwise cut() could shut down an unrelated
    // socket that had been given the same descriptor number.
    std::lock_guard lock(mu_);
    std::erase(open_, client);
    std::erase(open_, server);
  }
  ::close(server);
  ::close(client);
}

}  // namespace kord::cluster::testing
