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
// Thread-safety: called on the log's flusher thread.

#include <memory>
#include <span>

#include "replication/backlog.h"
#include "writelog/writelog.h"

namespace kord::replication {

class LogRelease final : public writelog::Released {
 public:
  LogRelease(std::shared_ptr<Backlog> backlog, bool nudge)
      : backlog_(std::move(backlog)), nudge_(nudge) {}

  void synced(std::span<const char> records) override { hand_over(records, true); }
  void failed(std::span<const char> records) override { hand_over(records, false); }

 private:
  void hand_over(std::span<const char> records, bool synced) {
    backlog_->release(records, synced);
    if (nudge_) backlog_->nudge();
  }

  const std::shared_ptr<Backlog> backlog_;
  const bool nudge_;
};

}  // namespace kord::replication
