#pragma once
// WriteLog: the write log of a running server, with group commit.
//
// Writers (the actions, on any worker thread) draw a sequence number under the key's shard
// lock (stamp()), change the table, and then append a record of what took effect (put, del,
// clear). An append copies the record into one of several stripes (each thread keeps to one,
// so appends from different cores rarely meet on a lock) and returns the record's log
// position: the number of the flush round that will write it. One flusher thread owns the
// segment file: each round it takes whatever the stripes hold, writes it with one write, and
// then
//   - Always: syncs it; one sync settles every record appended before the write, from every
//     connection and worker (group commit). A connection holds its answers until the position
//     of its last record is settled (when_settled / outcome), and answers with the server
//     error when the sync failed.
//   - EverySecond: writes within a millisecond (at once after a pause, at most once a
//     millisecond under load) and syncs at least once a second while anything is unsynced;
//     nobody waits.
//
// Failures: when a write or a sync fails, every record not yet synced is given up (the writes
// of records appended with their undos are taken back, then waiters learn that it failed; see
// append_encoded) and refusing_writes() is true; records appended meanwhile are dropped and
// fail too. Once a second the flusher cuts the segment back to what was synced and syncs
// it; when that succeeds, writes are accepted again. Logged at error and info (target
// kord::writelog).
//
// Records from different stripes reach the file in no particular order; replay orders them by
// their sequence numbers. The first write after a sync begins with a marker saying how far the
// segment was synced (record.h), so that replay can tell damage to synced records from the torn
// end of a write that never was; it costs no sync of its own.
//
// Saves: roll() starts a new segment whose base is the first sequence number not yet drawn;
// a save of the table that starts after roll() returns contains every write numbered below
// it, so once that save is on disk the older segments can go (retire_below). Logged at info.
//
// A passive log (the log is off, but segments were left from an earlier run and replayed)
// appends nothing; it only lets the next save delete those segments.
//
// Thread-safety: every member may be called from any thread; the callbacks given to
// when_settled run on the flusher thread (or on the caller's, when already settled) and must
// be short.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "coredb/htable.h"
#include "coredb/settler.h"
#include "diskstore/fs.h"
#include "writelog/stats.h"

namespace kord::writelog {

enum class SyncPolicy { EverySecond, Always };

// Where a new log goes on from: the replay's outcome.
struct StartPoint {
  std::uint64_t next_seq = 1;
  std::uint64_t next_segment = 1;
};

enum class Settled { Pending, Durable, Failed };

// Told of the records of each round once it settled, so that a replication stream carries only
// what the log holds: the records of a round that failed were taken back and must never reach a
// replica as if they had happened. The bytes are whole records as appended, with the log's own
// markers among them. Called on the flusher thread, after the round's waiters were told (and,
// for a failed round, after its writes were taken back); must be short.
class Released {
 public:
  // The records were synced: their writes stay.
  virtual void synced(std::span<const char> records) = 0;
  // Their write or sync failed: their writes were taken back.
  virtual void failed(std::span<const char> records) = 0;

 protected:
  ~Released() = default;
};

class WriteLog final : public coredb::Settler {
 public:
  // Creates segment `from.next_segment` and starts the flusher. The error is the text logged
  // at start-up.
  static std::expected<std::shared_ptr<WriteLog>, std::string> open(
      SyncPolicy policy, StartPoint from, diskstore::FileSystem& fs = diskstore::posix_fs());
  static std::shared_ptr<WriteLog> passive(StartPoint from,
                                           diskstore::FileSystem& fs = diskstore::posix_fs());
  ~WriteLog();  // stop()
  WriteLog(const WriteLog&) = delete;
  WriteLog& operator=(const WriteLog&) = delete;

  // False for a passive log: writers then log nothing.
  bool logging() const { return active_; }
  // True when answers wait for their records to be synced.
  bool waits_for_sync() const { return active_ && policy_ == SyncPolicy::Always; }
  bool refusing_writes() const { return failed_.load(std::memory_order_relaxed); }

  // A stamp for one table write (see coredb::WriteStamp); given `undo`, the table fills it.
  coredb::WriteStamp stamp(coredb::Undo* undo = nullptr) {
    return coredb::WriteStamp(next_seq_, undo);
  }
  // The counter stamps draw from, for a replication backlog that numbers alike.
  std::atomic<std::uint64_t>& counter() { return next_seq_; }

  // Append a record; the result is its log position (DROPPED once the log has stopped).
  std::uint64_t put(std::uint64_t seq, std::string_view key, std::string_view value);
  std::uint64_t del(std::uint64_t seq, std::string_view key);
  std::uint64_t clear(std::uint64_t seq);
  // Appends `count` records encoded one after the other (record.h) in one step, so that they
  // share one log position and are synced, or fail, together: one action's writes are one
  // outcome. With their writes' undos (coredb/undo.h; filled by the table under the records'
  // stamps), the log keeps those until the records are settled: when their write or sync
  // fails, the log takes the writes back before any waiter learns of the failure, so an answer
  // that reports the failure never leaves the change behind. Each failed round is taken back
  // as one set, newest first, together with the undos passed over before (their key then held
  // a later write that was not yet settled), which are dropped at the next successful sync.
  // Readers that ran between a change and its undo may have seen the value, as with any group
  // commit. Undos are moved out of `undo` unless the result is DROPPED: the caller then takes
  // the writes back itself. The table they belong to must outlive stop().
  std::uint64_t append_encoded(std::string_view records, std::uint64_t count,
                               std::vector<coredb::Undo>& undo);

  // The position of a record appended after stop(): never written, settled as failed.
  static constexpr std::uint64_t DROPPED = ~std::uint64_t{0};
  // Counts the take-backs done so far; a save that saw the count change while it ran may
  // hold a write that was taken back (see save_covered).
  std::uint64_t take_backs() const { return take_backs_.load(std::memory_order_acquire); }

  // Whether the records up to `position` are synced, failed, or not yet settled.
  Settled settled(std::uint64_t position);
  // Calls done(true) once the records up to `position` are synced, done(false) if they
  // failed; at once when that is already known.
  void when_settled(std::uint64_t position, std::move_only_function<void(bool)> done);
  // The same as the settler of held answers (coredb/settler.h): Done when synced.
  coredb::Outcome outcome(std::uint64_t position, Clock::time_point since) override;
  void notify_settled(std::uint64_t position, Clock::time_point since,
                      std::move_only_function<void()> done) override;

  // Starts a new segment (blocks until it is in place) and returns its number. On failure the
  // log goes on in the old segment and the error is returned.
  std::expected<std::uint64_t, std::string> roll();
  // Deletes the segments numbered below `number` (after a save that began at that roll).
  std::expected<void, std::string> retire_below(std::uint64_t number);
  // Writes and syncs what is left, then ends the flusher: every append before it is settled.
  // Later appends are dropped (DROPPED: the caller takes their writes back). Idempotent.
  void stop();

  // Hands every round written from now on to `sink` once settled (see Released). Set once,
  // before serving, on a log that waits for syncs.
  void release_to(std::shared_ptr<Released> sink);

  // Appends, syncs and sync times so far (see stats.h).
  WriteLogSnapshot stats() const { return stats_.snapshot(); }

 private:
  struct Waiter {
    std::uint64_t position;
    std::move_only_function<void(bool)> done;
  };
  struct RollRequest {
    std::vector<char> tail;  // bytes appended before the roll: the old segment's end
    std::uint64_t tail_end;  // their round
    std::uint64_t base;      // the new segment's base
    // The undos of the tail's records.
    std::vector<coredb::Undo> tail_undo;
  };
  // One stripe of the append buffer; cache-line aligned so that stripes never share a line.
  struct alignas(64) Stripe {
    std::mutex mu;
    std::vector<char> buf;      // guarded by mu
    std::uint64_t round = 1;    // guarded by mu: the flush round its records belong to
    std::uint64_t records = 0;  // guarded by mu: appended since the bytes were last taken
    // Guarded by mu: the undos of the records in buf.
    std::vector<coredb::Undo> undo;
  };

  WriteLog(SyncPolicy policy, StartPoint from, diskstore::FileSystem& fs, bool active);

  template <typename Encode>
  std::uint64_t append(Encode&& encode, std::uint64_t count, std::vector<coredb::Undo>* undo);
  Stripe& my_stripe();
  // Under mu_: moves every stripe's bytes to the end of `out` (and their undos to `undo`) and
  // opens the next round; returns the round they belonged to.
  std::uint64_t collect(std::vector<char>& out, std::vector<coredb::Undo>& undo);
  // The flusher's: keeps the undos of round `round` until it is settled.
  void keep_undo(std::uint64_t round, std::vector<coredb::Undo>&& undo);
  // The flusher's, before the waiters of the rounds up to `end` learn the outcome: hands back
  // their undos to be let go of (synced), or takes their writes back (failed).
  std::vector<coredb::Undo> resolve_undo(std::uint64_t end, bool ok);

  void run_flusher();
  // True when the bytes were written (and, with `sync`, synced).
  bool write_batch(const std::vector<char>& bytes, std::uint64_t end, bool sync);
  // True when the sync succeeded.
  bool sync_now(std::uint64_t end);
  // The flusher's, once the round of `bytes` settled: hands them to `sink`, if any.
  static void release(Released* sink, const std::vector<char>& bytes, bool synced);
  // Makes the file at least `needed` bytes long with zeros (a step ahead); 0 or the errno.
  int extend(std::uint64_t needed);
  void fail(std::uint64_t end, const std::string& what, int err, std::uint64_t cut_to);
  void try_recover();
  void switch_segment(const RollRequest& request);
  void settle(std::uint64_t end, bool ok);

  // Constant after construction.
  const SyncPolicy policy_;
  const bool active_;
  diskstore::FileSystem& fs_;

  std::atomic<std::uint64_t> next_seq_;
  std::atomic<bool> failed_{false};

  // Appends.
  std::unique_ptr<Stripe[]> stripes_;        // constant after construction
  std::size_t stripe_count_;                 // constant after construction (a power of two)
  std::atomic<bool> dirty_{false};           // a stripe may hold bytes the flusher has not taken
  std::atomic<bool> appends_closed_{false};  // set by stop(): later appends are dropped

  // Requests to the flusher.
  std::mutex mu_;
  std::condition_variable wake_;     // the flusher waits on it
  std::condition_variable rolled_;   // roll() waits on it
  std::uint64_t round_ = 1;          // guarded by mu_: the round being filled
  std::optional<RollRequest> roll_;  // guarded by mu_
  std::uint64_t rolls_asked_ = 0;    // guarded by mu_
  std::uint64_t rolls_done_ = 0;     // guarded by mu_
  std::expected<std::uint64_t, std::string> roll_result_{0};  // guarded by mu_
  std::uint64_t segment_ = 0;              // guarded by mu_: the segment being written
  std::atomic<bool> flusher_idle_{false};  // the flusher sleeps, or is about to
  bool stopping_ = false;                  // guarded by mu_

  // Settling.
  std::mutex settle_mu_;
  std::atomic<std::uint64_t> settled_{0};                               // written under settle_mu_
  std::atomic<bool> ever_failed_{false};                                // written under settle_mu_
  std::vector<std::pair<std::uint64_t, std::uint64_t>> failed_ranges_;  // (from, to]
  std::vector<Waiter> waiters_;                                         // guarded by settle_mu_

  // The flusher thread's own.
  int fd_ = -1;
  std::uint64_t file_size_ = 0;       // where the whole records written so far end
  std::uint64_t synced_size_ = 0;     // of which synced
  std::uint64_t allocated_ = 0;       // the file's length: records, then zeros
  std::uint64_t cut_to_ = 0;          // while failed: the length to cut the segment back to
  std::uint64_t settle_written_ = 0;  // the last round written (synced or not)
  bool unsynced_ = false;
  // A synced marker (record.h) is to go in front of the next records written: a sync happened
  // since the last one.
  bool mark_due_ = false;
  std::chrono::steady_clock::time_point last_sync_{};
  std::chrono::steady_clock::time_point last_write_{};
  std::chrono::steady_clock::time_point last_recovery_{};

  // The flusher thread's own: undos of rounds not yet settled (in round order), and those a
  // take-back passed over (see put).
  std::vector<std::pair<std::uint64_t, std::vector<coredb::Undo>>> undo_rounds_;
  std::vector<coredb::Undo> passed_over_;
  std::atomic<std::uint64_t> take_backs_{0};

  WriteLogStats stats_;
  std::shared_ptr<Released> release_;  // guarded by mu_ (the flusher reads it once a round)

  std::thread flusher_;
};

// A save of the table: returns what is logged when it fails.
using SaveTable = std::function<std::expected<void, std::string>(const coredb::Coremap&)>;

// A save that the log knows of: roll(), the save, then retire_below() when it succeeded (a
// failed save deletes nothing). Roll and clean-up failures are logged; only the save's own
// outcome is returned.
std::expected<void, std::string> save_covered(WriteLog& log, const coredb::Coremap& table,
                                              const SaveTable& save);

// After the final save succeeded (with the log stopped before it): deletes every segment,
// which leaves an empty log.
void clear_after_final_save(diskstore::FileSystem& fs = diskstore::posix_fs());

}  // namespace kord::writelog
