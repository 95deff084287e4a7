#pragma once
// SenderSession: one replica's connection on the primary, from its HELLO to its end (see
// primary.h for what is sent). Runs on the sender's own thread; never holds a table lock or
// the backlog's lock while it writes to the socket.

#include <atomic>
#include <chrono>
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
#include "replication/resume.h"
#include "replication/stream.h"
#include "replication/sync_tracker.h"

namespace kord::replication {

// How a session ended; `dropped` when the primary ended it for a fault of the replica's.
struct Ending {
  bool dropped;
  std::string cause;
};

class SenderSession {
 public:
  // `tracker`: the primary's tracker when its writes wait for replicas, else null; this
  // replica joins it while it streams and reports each confirmation to it.
  // `segment_gap`: the primary's note of the highest record its write log's segments were
  // found not to hold, shared by its sessions (see catch_up_from_segments).
  SenderSession(const coredb::CoreDB& db, Backlog& backlog, SyncTracker* tracker,
                link::Channel& channel, int stop, std::string peer,
                std::atomic<std::uint64_t>& segment_gap);
  Ending run();

 private:
  std::expected<std::uint64_t, Ending> greet();
  // `agreed`: the last record the replica holds as this primary does, when it has records after
  // it that this primary does not (see stream.h).
  std::expected<std::uint64_t, Ending> full_copy(std::optional<std::uint64_t> agreed = {});
  // With answers held for the log's sync: waits until every write below `image_end` settled,
  // and ends the session when one was taken back since `take_backs` was read.
  std::optional<Ending> wait_settled(std::uint64_t image_end, std::uint64_t take_backs);
  Ending stream(std::uint64_t from);
  // Sends the records from `from` on out of the write log's segments until the backlog holds
  // the next one (`from` then names it). A record they do not hold is noted in the gap, so
  // that the replica's next connection takes a full copy rather than meet it again.
  std::optional<Ending> catch_up_from_segments(std::uint64_t& from);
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
  link::Channel& channel_;
  const int stop_;
  const std::string peer_;
  std::atomic<std::uint64_t>& segment_gap_;
  std::vector<char> in_;
  std::vector<char> out_;
  std::vector<char> records_;
  std::uint64_t confirmed_ = 0;
  std::chrono::steady_clock::time_point confirmed_at_{};  // when confirmed_ last moved
  std::uint64_t term_ = 0;      // this primary's, for the whole session
  bool from_segments_ = false;  // the resume begins in the write log's segments
  bool tracked_ = false;        // joined the tracker: confirmations count from then on
};

}  // namespace kord::replication
