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
//
// With the replica's own write log (a ReplicaLog), every record applied is logged with the
// primary's number, and no connection is made while the log refuses records (it has not yet
// recovered from a failed sync).
//
// Log lines (target kord::replication): connected; resume position; full copy received (keys,
// bytes, time); disconnected and why.
//
// Thread-safety: start and stop from one thread.

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "config/host_addr.h"
#include "coredb/coredb.h"
#include "replication/link.h"
#include "replication/position.h"
#include "replication/replica_log.h"

namespace kord::replication {

class Follower {
 public:
  // Null on failure, with the start-up text in `error`. `log`: the replica's own write log, or
  // null.
  static std::unique_ptr<Follower> start(const config::HostPort& primary, coredb::CoreDB db,
                                         std::shared_ptr<ReplicaPosition> position,
                                         std::unique_ptr<ReplicaLog> log, std::string& error);
  ~Follower();  // stop()
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

  // Ends the link and lets go of the database handle.
  void stop();
  // The last sequence number the primary announced.
  std::uint64_t primary_last() const { return primary_last_.load(std::memory_order_relaxed); }

 private:
  Follower(const config::HostPort& primary, coredb::CoreDB db,
           std::shared_ptr<ReplicaPosition> position, std::unique_ptr<ReplicaLog> log);
  void run();

  const config::HostPort primary_;
  const std::string primary_text_;
  std::optional<coredb::CoreDB> db_;
  std::shared_ptr<ReplicaPosition> position_;
  std::unique_ptr<ReplicaLog> log_;  // the follower thread's own
  link::Fd stop_;
  std::atomic<std::uint64_t> primary_last_{0};
  std::thread thread_;
  bool stopped_ = false;
};

}  // namespace kord::replication
