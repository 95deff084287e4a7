#pragma once
// SenderSession: one replica's connection on the primary, from its HELLO to its end (see
// primary.h for what is sent). Runs on the sender's own thread; never holds a table lock or
// the backlog's lock while it writes to the socket.

#include <chrono>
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
  Ending stream(std::uint64_t from);
  // Reads what the replica sent: its confirmations. An error ends the session. `took` (when
  // given) tells whether anything was read.
  std::optional<Ending> take_confirmations(bool* took = nullptr);
  // While writes wait for replicas: polls the backlog and the socket until `until`, or until
  // records or a nudge came (see stream()).
  std::optional<Ending> spin(std::uint64_t from, std::chrono::steady_clock::time_point until);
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
