#pragma once
// The replication link's sockets: plain TCP, blocking calls bounded by poll() so that every
// wait has a timeout and ends early when the owner's stop eventfd is written. Used by the
// primary's listener and senders and by the replica's follower, each on its own thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "config/host_addr.h"

namespace kord::replication::link {

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// "127.0.0.1:7000", "[::1]:7000".
std::string address_text(const config::HostPort& at);
// True for 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104.
bool is_loopback(const config::HostAddr& host);

// An eventfd for waking a thread that waits in poll().
std::expected<Fd, std::string> make_eventfd();
void wake(int eventfd);

// A listening socket; `bound` receives the port it got (for port 0).
std::expected<Fd, std::string> listen_on(const config::HostPort& at, std::uint16_t& bound);
// Waits for a connection until `stop` is written; empty on stop. The peer's address text goes
// to `peer`.
std::expected<std::optional<Fd>, std::string> accept_one(int listener, int stop, std::string& peer);
std::expected<Fd, std::string> connect_to(const config::HostPort& at,
                                          std::chrono::milliseconds timeout, int stop);

enum class Wait { Ready, Timeout, Stopped };
// Waits until `fd` is readable (or `also` is, when given), `stop` is written, or the timeout.
// `also_ready` tells which one woke.
Wait wait_readable(int fd, int stop, std::chrono::milliseconds timeout, int also = -1,
                   bool* also_ready = nullptr);

// Sends every byte, waiting at most `timeout` for the peer to take each part. The error is the
// cause as it is logged ("the peer took nothing for 30 s", "Broken pipe", "stopped").
std::expected<void, std::string> send_all(int fd, std::span<const char> bytes,
                                          std::chrono::milliseconds timeout, int stop);

// Reads what the socket has into `in` (grown by at most `max` bytes). 0 when the peer closed;
// the error is the OS text.
std::expected<std::size_t, std::string> read_some(int fd, std::vector<char>& in, std::size_t max);

}  // namespace kord::replication::link
