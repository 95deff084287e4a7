#pragma once
// SenderSession: one replica's connection on the primary, from its HELLO to its end (see
// primary.h for what is sent). Runs on the sender's own thread; never holds a table lock or
// the backlog's lock while it writes to the socket.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "coredb/coredb.h"
#include "replication/backlog.h"
#include "replication/stream.h"
#include "replication/sync_tracker.h"

namespace kord::replication {

// How a session ended; `dropped` when the primary ended it for a fault of the replica's.
struct Ending {
  bool dropped;
  std::string cause;
};

// Where a replica that said `hello` goes on: the first record to send it, or empty for a
// full copy. It resumes only on this primary's history (`history`), from a position no later
// than what was issued (`next_seq` is the first number not drawn), when `held(n)` says the
// backlog still has record n.
template <typename Held>
std::optional<std::uint64_t> resume_point(const Hello& hello, std::uint64_t history,
                                          std::uint64_t next_seq, Held&& held) {
  if (hello.history != history || hello.applied >= next_seq) return std::nullopt;
  if (!held(hello.applied + 1)) return std::nullopt;
  return hello.applied + 1;
}

class SenderSession {
 public:
  // `tracker`: the primary's tracker when its writes wait for replicas, else null; this
  // replica joins it while it streams and reports each confirmation to it.
  SenderSession(const coredb::CoreDB& db, Backlog& backlog, SyncTracker* tracker, int sock,
                int stop, std::string peer);
  Ending run();

 private:
  std::expected<std::uint64_t, Ending> greet();
  std::expected<std::uint64_t, Ending> full_copy();
  // With answers held for the log's sync: waits until every write below `image_end` settled,
  // and ends the session when one was taken back since `take_backs` was read.
  std::optional<Ending> wait_settled(std::uint64_t image_end, std::uint64_t take_backs);
  Ending stream(std::uint64_t from);
  // Reads what the replica sent: its confirmations. An error ends the session.
  std::optional<Ending> take_confirmations();
  std::optional<Ending> send(std::span<const char> bytes);

  const coredb::CoreDB& db_;
  Backlog& backlog_;
  SyncTracker* const tracker_;
  SyncTracker::ReplicaId tracker_id_ = 0;
  const int sock_;
  const int stop_;
  const std::string peer_;
  std::vector<char> in_;
  std::vector<char> out_;
  std::vector<char> records_;
  std::uint64_t confirmed_ = 0;
};

}  // namespace kord::replication
