#pragma once
// Primary: the replication listener of a primary and one sender per connected replica.
//
// A sender (its own thread) reads the replica's HELLO (within 5 s) and then
//   - resumes from the replica's next record when the replica follows this primary's history
//     and the backlog still holds that record; or
//   - sends a full copy: it notes S, the first number not yet drawn, sends FULL_COPY, reads the
//     table shard by shard (each shard under its read lock only while it is copied, as a save
//     reads it; the socket is written outside the lock), sends COPY_END with E, the first
//     number not drawn after the read, and streams from S. Every write below S is in the image;
//     the ones from S on may be too, and replaying them over it gives the same table. When
//     answers wait for the log's sync, COPY_END waits until every write below E settled, and a
//     write taken back meanwhile (the image may hold it) ends the session instead: the replica
//     comes back for another copy.
//   then streams records in sequence order as the backlog makes them readable, a HEARTBEAT
//   every 200 ms (every third of the sync timeout, when shorter, while writes wait for
//   replicas), and reads the replica's CONFIRMs (passed on to the sync tracker, when there is
//   one). A replica whose next record the backlog
//   dropped is disconnected with a warning (it takes a full copy when it comes back).
// Anything else from a replica (damage, garbage, a frame above the limit, another type) ends
// that connection with a log line; nothing a replica sends can harm the server. At most 64
// connections are open at once (each has a thread): more are closed as they come, with a
// warning at most once a second.
//
// Log lines (target kord::replication, info unless said): replica connected; full copy sent
// (keys, bytes, time); resume position; disconnected and why (warn when it was dropped).
//
// Thread-safety: start and stop from one thread; replicas() from any.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "config/host_addr.h"
#include "coredb/coredb.h"
#include "replication/backlog.h"
#include "replication/link.h"
#include "replication/sync_tracker.h"

namespace kord::replication {

class Primary {
 public:
  // Binds the listener and starts accepting. Null on failure, with the start-up text in
  // `error` (a plain pointer result: g++ 12 misreads an expected of a unique_ptr here).
  // `tracker`: null unless writes wait for replicas (it must outlive the Primary).
  static std::unique_ptr<Primary> start(const config::HostPort& listen, coredb::CoreDB db,
                                        std::shared_ptr<Backlog> backlog, SyncTracker* tracker,
                                        std::string& error);
  ~Primary();  // stop()
  Primary(const Primary&) = delete;
  Primary& operator=(const Primary&) = delete;

  // Ends the listener and every sender, and lets go of the database handle.
  void stop();
  // Connected replicas.
  std::size_t replicas() const { return connected_.load(std::memory_order_relaxed); }
  std::uint16_t port() const { return port_; }

 private:
  struct Sender {
    link::Fd sock;
    std::string peer;
    std::atomic<bool> finished{false};
    std::thread thread;
  };

  Primary(coredb::CoreDB db, std::shared_ptr<Backlog> backlog, SyncTracker* tracker);
  void run_listener();
  void run_sender(Sender& s);
  void reap(bool all);
  // Closes a connection it cannot take (the caller drops it), with a warning at most once a
  // second.
  void refuse(const std::string& peer, const std::string& why);

  std::optional<coredb::CoreDB> db_;
  std::shared_ptr<Backlog> backlog_;
  SyncTracker* const tracker_;
  link::Fd listener_;
  link::Fd stop_;  // written once by stop(): every wait ends
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> connected_{0};
  std::list<Sender> senders_;  // the listener thread's own until it has ended
  // The listener thread's own: refusals not yet logged, and when the last warning went out.
  std::size_t refused_ = 0;
  std::optional<std::chrono::steady_clock::time_point> refused_logged_at_;
  std::thread listener_thread_;
  bool stopped_ = false;
};

}  // namespace kord::replication
