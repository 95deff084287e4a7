#pragma once
// Backlog: the primary's bounded memory of its latest changes, in sequence order, from which
// every replica's sender streams.
//
// Writers (the actions, on any worker thread, through TableWriter) draw a sequence number under
// the key's shard lock (stamp(): from the write log's counter when the log is on, so that the
// log and the stream number alike; else from the backlog's own, which starts at 1 with a new
// table), change the table, and append the record of what took effect. An append copies the
// record into one of several stripes (each thread keeps to one) and never waits for anything
// but that stripe's short lock.
//
// Records from different threads arrive out of order. The collector (its own thread, every
// millisecond, or collect_now() and collect_if_nudged()) takes the stripes' bytes, sorts
// them, and moves into the ordered store only the records that follow on without a gap:
// record n is readable once every record below n is. The ordered store keeps whole records in chunks; once it holds more
// than `max_bytes`, the oldest chunks go, and a sender that still needed them learns that its
// position is gone (its replica must take a full copy).
//
// Senders register an eventfd each. It is written when new records became readable or a nudge
// came, but only while a sender sleeps on it (see sleep_begin): a sender that is busy, or spins
// while it waits for the next round of writes, costs the writers and the collector no system
// call and itself no wake-up.
//
// Thread-safety: every member may be called from any thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "coredb/htable.h"

namespace kord::replication {

inline constexpr std::size_t DEFAULT_BACKLOG_BYTES = std::size_t{64} << 20;

// The terms of a primary's line of numbers: it issues numbers in `term` from `first` on; the
// record just below `first` (if any) was written in `before`. A primary that never changed
// role issues every number in term 0 (first 1, before 0).
struct TermLine {
  std::uint64_t term = 0;
  std::uint64_t first = 1;
  std::uint64_t before = 0;
  bool operator==(const TermLine&) const = default;
};

class Backlog {
 public:
  // `counter`: the write log's counter when the log numbers the writes (its next number is
  // then the first the backlog sees); null to number them here from `next_seq`.
  Backlog(std::size_t max_bytes, std::uint64_t next_seq, std::atomic<std::uint64_t>* counter,
          std::uint64_t history);
  ~Backlog();  // stop()
  Backlog(const Backlog&) = delete;
  Backlog& operator=(const Backlog&) = delete;

  // Starts the collector thread.
  void start();
  void stop();

  // A stamp for one table write when the backlog numbers the writes.
  coredb::WriteStamp stamp() { return coredb::WriteStamp(*counter_); }
  void put(std::uint64_t seq, std::string_view key, std::string_view value);
  void del(std::uint64_t seq, std::string_view key);
  void clear(std::uint64_t seq);
  // Records that a write log hands over once their round settled (see writelog::Released),
  // for a primary whose answers wait for the log's sync: `synced` ones are taken as they are,
  // the others (taken back) become VOID records of their numbers, so that the stream has no
  // gap and no write that did not happen; the log's markers are skipped.
  void release(std::span<const char> records, bool synced);

  // The first number not yet drawn: every change numbered below it has taken effect.
  std::uint64_t next_seq() const { return counter_->load(std::memory_order_acquire); }
  // The line of numbers this backlog belongs to (see stream.h).
  std::uint64_t history() const { return history_.load(std::memory_order_acquire); }
  // The terms of that line, as this primary knows them.
  TermLine term_line() const;

  // A server that becomes the primary at run time: the backlog starts afresh at `next_seq`
  // (everything held is dropped; the write log's counter, when the backlog shares it, moves
  // there too) on `history`, issuing in `line.term`. Precondition: no write draws a number
  // meanwhile (writes are closed and none is under way, see coredb/write_fence.h) and no
  // sender reads.
  void restart(std::uint64_t next_seq, std::uint64_t history, TermLine line);

  enum class Read {
    Copied,   // records were appended to `out`; `from` moved past them
    Nothing,  // nothing readable at `from` yet
    Gone,     // `from` is older than the oldest record held
  };
  // Appends the whole records from `from` on to `out`, in order, stopping after about
  // `max_bytes` (at least one record).
  Read read(std::uint64_t& from, std::vector<char>& out, std::size_t max_bytes);
  // True when a reader starting at `from` gets every record from there on (nothing dropped).
  bool holds(std::uint64_t from);
  // The first number not yet readable.
  std::uint64_t readable_end();

  void subscribe(int eventfd);
  void unsubscribe(int eventfd);

  // True when a nudge waits or records from `from` on became readable: atomics only, for a
  // sender that spins.
  bool has_work(std::uint64_t from) const {
    return nudged_.load(std::memory_order_acquire) ||
           published_end_.load(std::memory_order_acquire) > from;
  }
  // A sender with nothing to send at `from` that is about to sleep on its eventfd: false (do not
  // sleep) when work came meanwhile; true, and the eventfds are written for new work until the
  // matching sleep_end(). The counter and the checks pair with the ones in nudge() and
  // collect_now(): either the sleeper sees the work, or the one who brought it sees the sleeper.
  bool sleep_begin(std::uint64_t from) {
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    if (nudged_.load(std::memory_order_seq_cst) ||
        published_end_.load(std::memory_order_seq_cst) > from) {
      sleepers_.fetch_sub(1, std::memory_order_relaxed);
      return false;
    }
    return true;
  }
  void sleep_end() { sleepers_.fetch_sub(1, std::memory_order_relaxed); }

  // One collection round now (the collector thread calls it too).
  void collect_now();
  // For a write whose answer waits for replicas: wakes the senders at once, and the first to
  // call collect_if_nudged() collects the stripes, instead of waiting for the collector's next
  // round (one thread's wake-up less on the way to the replica). Cheap when a nudge is
  // already on its way.
  void nudge();
  // A collection round now if a nudge came since the last one.
  void collect_if_nudged() {
    if (nudged_.load(std::memory_order_acquire) && nudged_.exchange(false)) collect_now();
  }

 private:
  // A frame's place in a stripe's bytes, noted as it is appended: the collector need not decode.
  struct Ref {
    std::uint64_t seq;
    std::uint32_t stripe;
    std::uint32_t size;
    std::size_t at;
  };
  struct alignas(64) Stripe {
    std::mutex mu;
    std::vector<char> buf;  // guarded by mu
    std::vector<Ref> refs;  // guarded by mu: one per frame in buf, in the order appended
  };
  struct Chunk {
    std::uint64_t first_seq;
    std::vector<char> bytes;
    std::vector<std::uint32_t> offsets;  // of each record, the first at 0
  };

  template <typename Encode>
  void append(std::uint64_t seq, Encode&& encode);
  Stripe& my_stripe();
  // Under order_mu_.
  void add_ordered(std::uint64_t seq, const char* frame, std::size_t size);
  void trim();
  void wake_senders();
  void run_collector();

  // Constant after construction.
  const std::size_t max_bytes_;
  std::atomic<std::uint64_t> history_;  // changed only by restart()
  mutable std::mutex line_mu_;
  TermLine line_;  // guarded by line_mu_
  std::unique_ptr<Stripe[]> stripes_;
  std::size_t stripe_count_;
  std::atomic<std::uint64_t>* counter_;
  // Drawn from by every write: on a line of its own, so that the draws do not make the
  // constants above (read by every write too) miss in the other cores' caches.
  alignas(64) std::atomic<std::uint64_t> own_counter_;

  alignas(64) std::mutex order_mu_;
  std::deque<Chunk> chunks_;                             // guarded by order_mu_
  std::size_t held_bytes_ = 0;                           // guarded by order_mu_
  std::uint64_t oldest_;                                 // guarded by order_mu_
  std::uint64_t end_;                                    // guarded by order_mu_: next expected
  std::map<std::uint64_t, std::vector<char>> early_;     // guarded by order_mu_: past a gap
  // Guarded by order_mu_, scratch of collect_now: the stripes' bytes and frames, taken; the
  // frames placed by sequence number (index: seq - end_; null: not taken yet).
  std::vector<std::vector<char>> taken_;
  std::vector<Ref> refs_;
  std::vector<const Ref*> placed_;
  // end_ as last published, readable without the lock (has_work, sleep_begin).
  std::atomic<std::uint64_t> published_end_;
  std::atomic<int> sleepers_{0};  // senders between sleep_begin and sleep_end

  std::mutex subs_mu_;
  std::vector<int> subscribers_;  // guarded by subs_mu_

  std::mutex run_mu_;
  std::condition_variable run_cv_;
  bool stopping_ = false;  // guarded by run_mu_
  std::atomic<bool> nudged_{false};  // a round is due at once (see nudge)
  std::thread collector_;
};

}  // namespace kord::replication
