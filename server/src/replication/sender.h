#pragma once
// SenderSession: one replica's connection on the primary, from its HELLO to its end (see
// primary.h for what is sent). Runs on the sender's own thread; never holds a table lock or
// the backlog's lock while it writes to the socket.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "coredb/coredb.h"
#include "replication/backlog.h"
#include "replication/channel.h"
#include "replication/stream.h"
#include "replication/sync_tracker.h"

namespace kord::replication {

// How a session ended; `dropped` when the primary ended it for a fault of the replica's.
struct Ending {
  bool dropped;
  std::string cause;
};

// True when this primary's record at the replica's position was written in the term the
// replica says its own was: within one term only one primary issues numbers, so the records
// up to there are the same on both. The replica's record is this primary's own when it is of
// this primary's term; below the first number this primary issued it must be of the term of
// the records this primary had before.
inline bool vouches_for(const TermLine& line, const Hello& hello) {
  if (hello.term == line.term) return true;
  return hello.applied < line.first && hello.term == line.before;
}

// For a replica this primary does not vouch for: the last of its records that are this
// primary's too, when that is known. A replica of the records before this primary's term went
// on past them (it was the old primary, or followed it): the lines part at the first number
// this primary issued.
inline std::optional<std::uint64_t> agreed_with(const TermLine& line, const Hello& hello) {
  if (hello.applied != 0 && hello.applied >= line.first && hello.term == line.before &&
      hello.term != line.term) {
    return line.first - 1;
  }
  return std::nullopt;
}

// Where a replica that said `hello` goes on: the first record to send it, or empty for a
// full copy. It resumes only on this primary's history (`history`), from a position no later
// than what was issued (`next_seq` is the first number not drawn) that this primary vouches
// for (`line`), when `held(n)` says the backlog still has record n.
template <typename Held>
std::optional<std::uint64_t> resume_point(const Hello& hello, std::uint64_t history,
                                          std::uint64_t next_seq, const TermLine& line,
                                          Held&& held) {
  if (hello.history != history || hello.applied >= next_seq) return std::nullopt;
  if (hello.applied != 0 && !vouches_for(line, hello)) return std::nullopt;
  if (!held(hello.applied + 1)) return std::nullopt;
  return hello.applied + 1;
}
// The same for a primary that issues every number in term 0.
template <typename Held>
std::optional<std::uint64_t> resume_point(const Hello& hello, std::uint64_t history,
                                          std::uint64_t next_seq, Held&& held) {
  return resume_point(hello, history, next_seq, TermLine{}, std::forward<Held>(held));
}

class SenderSession {
 public:
  // `tracker`: the primary's tracker when its writes wait for replicas, else null; this
  // replica joins it while it streams and reports each confirmation to it.
  SenderSession(const coredb::CoreDB& db, Backlog& backlog, SyncTracker* tracker,
                link::Channel& channel, int stop, std::string peer);
  Ending run();

 private:
  std::expected<std::uint64_t, Ending> greet();
  // `agreed`: the last record the replica holds as this primary does, when it has records after
  // it that this primary does not (see stream.h).
  std::expected<std::uint64_t, Ending> full_copy(std::optional<std::uint64_t> agreed = {});
  Ending stream(std::uint64_t from);
  // Reads what the replica sent: its confirmations. An error ends the session.
  std::optional<Ending> take_confirmations();
  std::optional<Ending> send(std::span<const char> bytes);

  const coredb::CoreDB& db_;
  Backlog& backlog_;
  SyncTracker* const tracker_;
  SyncTracker::ReplicaId tracker_id_ = 0;
  link::Channel& channel_;
  const int stop_;
  const std::string peer_;
  std::vector<char> in_;
  std::vector<char> out_;
  std::vector<char> records_;
  std::uint64_t confirmed_ = 0;
  std::uint64_t term_ = 0;  // this primary's, for the whole session
};

}  // namespace kord::replication
