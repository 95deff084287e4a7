#pragma once
// Follower: a replica's link to its primary, on its own thread.
//
// Connects (retrying every second, with a log line each time), sends HELLO with its position,
// then either resumes or receives a full copy into a fresh table that is swapped in whole when
// the copy ends (readers see the old table until then), and applies records strictly in
// sequence order, confirming its position after each batch it read. Damage, garbage, an
// unexpected message or a wrong sequence number ends the connection with a warning; the next
// connection resynchronises (from the position, or by a full copy). A link that brings no whole
// message for 5 s (no heartbeat; bytes that trickle in do not count) is given up the same way.
// With TLS on, each connection first passes a handshake (bounded like the connect) in which the
// primary's certificate must chain to the client CA and name the primary's address; a failure
// is a warning with the reason, and the next attempt follows a second later.
//
// With the replica's own write log (a ReplicaLog), every record applied is logged with the
// primary's number, and no connection is made while the log refuses records (it has not yet
// recovered from a failed sync).
//
// Log lines (target kord::replication): connected; resume position; full copy received (keys,
// bytes, time); disconnected and why.
//
// `follows_term`: the term of the primary it was told to follow; a primary, records or
// heartbeats of an older term end the connection (see applier.h).
//
// Thread-safety: start and stop from one thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "config/host_addr.h"
#include "coredb/coredb.h"
#include "replication/channel.h"
#include "replication/link.h"
#include "replication/position.h"
#include "replication/replica_log.h"
#include "replication/replica_log.h"

namespace kord::replication {

class Follower {
 public:
  // Null on failure, with the start-up text in `error`. `tls`: a client context that presents
  // this server's certificate and trusts the client CA, or null for plain TCP; the primary's
  // certificate must then also name the address connected to. `log`: the replica's own write
  // log, or null (one follower at a time uses it).
  static std::unique_ptr<Follower> start(const config::HostPort& primary, coredb::CoreDB db,
                                         std::shared_ptr<ReplicaPosition> position,
                                         std::string& error,
                                         std::shared_ptr<SSL_CTX> tls = nullptr,
                                         std::uint64_t follows_term = 0,
                                         std::shared_ptr<ReplicaLog> log = nullptr);
  ~Follower();  // stop()
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

  // Ends the link and lets go of the database handle.
  void stop();
  // The last sequence number the primary announced.
  std::uint64_t primary_last() const { return primary_last_.load(std::memory_order_relaxed); }
  // Connected, with the full copy (if one was needed) in: records stream.
  bool streaming() const { return streaming_.load(std::memory_order_acquire); }

 private:
  Follower(const config::HostPort& primary, coredb::CoreDB db,
           std::shared_ptr<ReplicaPosition> position, std::shared_ptr<SSL_CTX> tls,
           std::uint64_t follows_term, std::shared_ptr<ReplicaLog> log);
  void run();
  // A connected channel to the primary (its TLS handshake passed), or empty with a warning;
  // `stopping` is set when the server stops.
  std::optional<link::Channel> open_channel(bool& stopping);

  const config::HostPort primary_;
  const std::string primary_text_;
  std::optional<coredb::CoreDB> db_;
  std::shared_ptr<ReplicaPosition> position_;
  const std::shared_ptr<SSL_CTX> tls_;  // null: plain TCP
  const std::uint64_t follows_term_;
  std::shared_ptr<ReplicaLog> log_;  // used by the follower thread alone
  link::Fd stop_;
  std::atomic<std::uint64_t> primary_last_{0};
  std::atomic<bool> streaming_{false};
  std::thread thread_;
  bool stopped_ = false;
};

}  // namespace kord::replication
