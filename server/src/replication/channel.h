#pragma once
// Channel: one connected replication socket, plain TCP or a TLS session over it, so that the
// primary's senders and the replica's follower send and read the same way over both.
//
// Every call keeps the link's rules: the socket is non-blocking, each wait is a poll() bounded
// by a timeout that also ends early when the owner's stop eventfd is written. Over TLS the
// library's wants (WANT_READ, WANT_WRITE) become the poll events to wait for, and decrypted
// bytes the library already holds count as readable.
//
// TLS sessions run the profile of dbnet/tls_profile.h, with renegotiation off. The server side
// (accept_tls) verifies the peer's certificate as its context demands; the client side
// (connect_tls) verifies the primary's certificate against the context's authorities and its
// IP address against the one connected to. A failed handshake's error says why ("peer did not
// return a certificate", "... : certificate has expired", "no handshake within 5 s").
//
// A TLS write to a peer that has gone raises SIGPIPE: the process ignores it (the server's
// main does).
//
// Not thread-safe: one owner thread per channel. Plain channels cost what the plain link
// calls cost, one branch more.

#include <chrono>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "config/host_addr.h"
#include "replication/link.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace kord::replication::link {

// How long a replication peer has for its TLS handshake (as for its first message).
inline constexpr std::chrono::milliseconds HANDSHAKE_TIMEOUT{5000};

class Channel {
 public:
  // A plain channel over a connected socket.
  explicit Channel(Fd sock) : sock_(std::move(sock)) {}
  ~Channel();
  Channel(Channel&& other) noexcept;
  Channel& operator=(Channel&& other) noexcept;

  // The server side of a TLS handshake over the connected `sock`, within `timeout`. The error
  // is "stopped" when `stop` was written, else the reason the handshake failed.
  static std::expected<Channel, std::string> accept_tls(Fd sock, SSL_CTX* ctx,
                                                        std::chrono::milliseconds timeout,
                                                        int stop);
  // The client side: the peer's certificate must also name `peer` (as an IP address).
  static std::expected<Channel, std::string> connect_tls(Fd sock, SSL_CTX* ctx,
                                                         const config::HostAddr& peer,
                                                         std::chrono::milliseconds timeout,
                                                         int stop);

  int fd() const { return sock_.get(); }
  bool secure() const { return ssl_ != nullptr; }

  // As link::wait_readable, for this channel's socket and what its session holds already.
  Wait wait_readable(int stop, std::chrono::milliseconds timeout, int also = -1,
                     bool* also_ready = nullptr);
  // As link::send_all: every byte, the peer taking each part within `timeout`.
  std::expected<void, std::string> send_all(std::span<const char> bytes,
                                            std::chrono::milliseconds timeout, int stop);
  // As link::read_some: 0 when the peer closed, the error "nothing to read" when no byte of
  // data is there yet (over TLS also when only part of a record came).
  std::expected<std::size_t, std::string> read_some(std::vector<char>& in, std::size_t max);

 private:
  Channel(Fd sock, SSL* ssl) : sock_(std::move(sock)), ssl_(ssl) {}
  static std::expected<Channel, std::string> handshake(Fd sock, SSL_CTX* ctx, bool server,
                                                       const config::HostAddr* peer,
                                                       std::chrono::milliseconds timeout,
                                                       int stop);
  void close_session();

  Fd sock_;
  SSL* ssl_ = nullptr;
};

}  // namespace kord::replication::link
