#pragma once
// LogRelease: the link from a primary's write log to its backlog when answers wait for the
// log's sync (`always`). The writers then give the backlog nothing themselves: each round of
// the log reaches it once settled, its records when synced and VOID records in their place when
// they failed (their writes were taken back). A replica thus never sees a write whose answer
// was an error, and the numbers it gets stay without a gap.
//
// A write whose answer also waits for replicas has its record sent at once (a nudge), not at
// the collector's next round.
//
// A server whose role changes keeps one release on its log for the whole run and opens it only
// while it is the primary (replication/role.h): a replica's log holds its primary's records,
// which must not reach its own backlog, and once close() returns nothing more reaches it (a
// round that settles later is the concern of the primary this server follows by then).
//
// Thread-safety: synced() and failed() are called on the log's flusher thread; open() and
// close() from any thread.

#include <memory>
#include <mutex>
#include <span>

#include "replication/backlog.h"
#include "writelog/writelog.h"

namespace kord::replication {

class LogRelease final : public writelog::Released {
 public:
  LogRelease(std::shared_ptr<Backlog> backlog, bool nudge, bool open = true)
      : backlog_(std::move(backlog)), nudge_(nudge), open_(open) {}

  void synced(std::span<const char> records) override { hand_over(records, true); }
  void failed(std::span<const char> records) override { hand_over(records, false); }

  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
  }
  // Waits for a hand-over under way: none follows.
  void close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }

 private:
  void hand_over(std::span<const char> records, bool synced) {
    // Once a round, off the writers' path: the lock costs nothing they wait for.
    std::lock_guard lock(mu_);
    if (!open_) return;
    backlog_->release(records, synced);
    if (nudge_) backlog_->nudge();
  }

  const std::shared_ptr<Backlog> backlog_;
  const bool nudge_;
  std::mutex mu_;
  bool open_;  // guarded by mu_
};

}  // namespace kord::replication
