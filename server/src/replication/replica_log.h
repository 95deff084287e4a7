#pragma once
// ReplicaLog: a replica's own write log, fed by the applier with the primary's numbers.
//
// Every record the applier applied is appended to the replica's log with the sequence number
// the primary gave it, after the table changed (and the log's counter moved past it, so that a
// save that rolls the log after that covers the record in its data). The replica's log then
// holds the same numbers as the primary's stream, and a restart replays it over the data file
// and resumes from the last record in it.
//
// What may be confirmed to the primary: with `always`, only records the log synced (settle()
// waits for the sync), so a confirmation means "held on the replica's disk"; with `everysec`,
// every record applied. When the log loses records (a write or sync failed, they were dropped),
// settle() reports it: the link ends, and the replica resumes from the last record the log
// still holds (records applied again over a table that had them are whole puts, dels and
// clears: the table ends the same), so the log never has a hole.
//
// A full copy replaces the whole table, so the log's records no longer describe it: replace()
// swaps the image in while no save runs, removes the position file (a crash from then on takes
// a full copy again), starts the log again at the image's first number (a roll), saves the
// image as the data file and deletes every older segment. Only then do records follow. Once
// the records up to the image's end are durable, the position file names the image's history,
// so that a restart replays the log and resumes; before that, a crash takes a full copy.
//
// Not thread-safe: one per replica, used by the follower's thread; saves of the table (the
// bgsave service's too) hold `saves` so that none runs while an image is swapped in.

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "coredb/htable.h"
#include "replication/position.h"
#include "writelog/record.h"
#include "writelog/writelog.h"

namespace kord::replication {

class ReplicaLog {
 public:
  // `save_data` writes the data file (crash-safe); the log must be logging.
  ReplicaLog(writelog::WriteLog& log, ReplicaPosition& position, writelog::SaveTable save_data,
             std::shared_ptr<std::mutex> saves, std::string position_file = REPLICA_POSITION_FILE);

  // True when confirmations wait for the log's sync.
  bool waits_for_sync() const { return log_.waits_for_sync(); }
  // False while the log refuses records (a failed sync it has not yet recovered from).
  bool accepting() const { return !log_.refusing_writes(); }

  // A link starts. Records of the last one that are not yet settled stay tracked (a sync that
  // fails later still counts); after a loss, the position was moved back to durable() and
  // everything after it comes again, so nothing is pending.
  void begin();
  // After the table applied `r` (a put, a del, a clear, or a void, which is not logged).
  void append(const writelog::Record& r);
  // The image is swapped in by `swap` (which also moves the replica's position) and saved as
  // described above; records from `image_seq` on follow, and the table is exact once those below
  // `image_end` are in. The error says what failed: the replica must take a full copy again.
  std::expected<void, std::string> replace(const coredb::Coremap& table, std::uint64_t image_seq,
                                           std::uint64_t image_end,
                                           const std::function<void()>& swap);
  // Takes note of what the log settled (with `wait`, waits until everything appended is) and
  // returns the last record the replica may confirm; the error when the log lost records.
  std::expected<std::uint64_t, std::string> settle(bool wait);
  // The last record known to be held by the log (and the data file below it).
  std::uint64_t durable() const { return durable_; }
  // The server was the primary and issued records of its own up to `seq`, every one of them
  // settled by now (synced, or taken back and so no change): the log goes on from there, and
  // what it noted as a replica before no longer counts. While no link runs.
  void issued_up_to(std::uint64_t seq);

 private:
  struct Pending {
    std::uint64_t round;  // the log position the records were appended at
    std::uint64_t seq;    // the last record appended at it
  };
  void wait_for(std::uint64_t round);
  void note_exact();
  // Under `saves`: writes the position once the image and its catch-up are durable.
  void write_exact();

  writelog::WriteLog& log_;
  ReplicaPosition& position_;
  const writelog::SaveTable save_data_;
  const std::shared_ptr<std::mutex> saves_;
  const std::string position_file_;
  std::deque<Pending> pending_;
  std::uint64_t durable_ = 0;
  bool lost_ = false;
  // After a full copy: the position file is written once the records below it are durable.
  std::uint64_t exact_from_ = 0;
  bool position_due_ = false;
};

}  // namespace kord::replication
