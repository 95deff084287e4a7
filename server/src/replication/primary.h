#pragma once
// Primary: the replication listener of a primary and one sender per connected replica.
//
// A sender (its own thread) reads the replica's HELLO (within 5 s) and then
//   - resumes from the replica's next record when the replica follows this primary's history
//     and the backlog still holds that record, or else the write log's segments do (the sender
//     reads them, holding no lock, until the backlog holds the next record; see resume.h and
//     segment_source.h); or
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
// With TLS on, a connection first passes its handshake on the sender's own thread (so a peer
// that stalls in it holds neither the listener nor another sender): the replica must present a
// certificate that chains to the client CA, within its dates, for client use; otherwise it is
// refused with a warning naming it and the reason, before a byte of the table is read.
// Anything else from a replica (damage, garbage, a frame above the limit, another type) ends
// that connection with a log line; nothing a replica sends can harm the server. At most 64
// connections are open at once (each has a thread): more are closed as they come, with a
// warning at most once a second.
//
// Log lines (target kord::replication, info unless said): replica connected; why it cannot
// resume; full copy sent (keys, bytes, time); resume position and its source (the backlog or
// the write log's segments); disconnected and why (warn when it was dropped).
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
#include "replication/channel.h"
#include "replication/link.h"
#include "replication/sync_tracker.h"

namespace kord::replication {

class Primary {
 public:
  // Binds the listener and starts accepting. Null on failure, with the start-up text in
  // `error` (a plain pointer result: g++ 12 misreads an expected of a unique_ptr here).
  // `tracker`: null unless writes wait for replicas (it must outlive the Primary).
  // `tls`: a server context that requires client certificates, or null for plain TCP; each
  // connection's handshake then runs on its sender's thread, bounded by
  // link::HANDSHAKE_TIMEOUT, and a peer that fails it reads nothing (a warning names it and
  // the reason).
  static std::unique_ptr<Primary> start(const config::HostPort& listen, coredb::CoreDB db,
                                        std::shared_ptr<Backlog> backlog, SyncTracker* tracker,
                                        std::string& error,
                                        std::shared_ptr<SSL_CTX> tls = nullptr);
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

  Primary(coredb::CoreDB db, std::shared_ptr<Backlog> backlog, SyncTracker* tracker,
          std::shared_ptr<SSL_CTX> tls);
  void run_listener();
  void run_sender(Sender& s);
  // The connection as a channel: plain, or once its TLS handshake has passed (else empty).
  std::optional<link::Channel> open_channel(Sender& s);
  void serve(Sender& s, link::Channel& channel);
  void reap(bool all);
  // Closes a connection it cannot take (the caller drops it), with a warning at most once a
  // second.
  void refuse(const std::string& peer, const std::string& why);

  std::optional<coredb::CoreDB> db_;
  std::shared_ptr<Backlog> backlog_;
  SyncTracker* const tracker_;
  const std::shared_ptr<SSL_CTX> tls_;  // null: plain TCP
  link::Fd listener_;
  link::Fd stop_;  // written once by stop(): every wait ends
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> connected_{0};
  // The highest record a resume from the write log's segments could not find (records the log
  // gave up after a failed write or sync): no later resume from below it tries the segments.
  std::atomic<std::uint64_t> segment_gap_{0};
  std::list<Sender> senders_;  // the listener thread's own until it has ended
  // The listener thread's own: refusals not yet logged, and when the last warning went out.
  std::size_t refused_ = 0;
  std::optional<std::chrono::steady_clock::time_point> refused_logged_at_;
  std::thread listener_thread_;
  bool stopped_ = false;
};

}  // namespace kord::replication
