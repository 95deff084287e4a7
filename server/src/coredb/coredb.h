#pragma once
// CoreDB: the database handle. A pair of shared references (the table and the shared state);
// cheap to copy, and every copy sees the same table and flags.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "coredb/htable.h"
#include "coredb/lease_deadline.h"

namespace kord::writelog {
class WriteLog;
}
namespace kord::replication {
class Backlog;
class SyncTracker;
}

namespace kord::coredb {

// Who may write: the primary; a server that stopped accepting writes but follows nobody yet
// (err-not-primary); a replica (err-readonly-replica), whose table changes only by what its
// primary streams.
// Paused: a primary that closed writes for a planned switch (err-not-primary to new writes);
// answers already held for replicas still settle as they would on a primary.
enum class WriteRole : std::uint8_t { Primary, NotPrimary, Replica, Paused };

// Present exactly when periodic snapshots are enabled.
struct SnapshotState {
  explicit SnapshotState(std::uint64_t keep) : atmost(keep) {}
  const std::uint64_t atmost;  // local snapshots to keep
  std::mutex lock;             // serialises local snapshots; holds no data
};

struct Shared {
  std::optional<SnapshotState> snapshot_state;  // constant after creation
  std::atomic<bool> poisoned{false};            // relaxed loads and stores suffice
  // The write log: set once before serving; may be null.
  std::shared_ptr<writelog::WriteLog> writelog;
  // A primary's replication backlog: set once before serving; may be null.
  std::shared_ptr<replication::Backlog> backlog;
  // A primary's tracker of its replicas' confirmations, with `syncreplicas` above 0: set once
  // before serving; may be null.
  std::shared_ptr<replication::SyncTracker> sync;
  // Who may write (see WriteRole): set once before serving, or changed at run time by the
  // role controller (replication/role.h) when `role_changes` is set. Relaxed loads on the way
  // of every write; write_fence.h orders the changes against writes already under way.
  std::atomic<WriteRole> write_role{WriteRole::Primary};
  // Set once before serving when the role may change while the server runs.
  bool role_changes = false;
  // Steady-clock ticks of the last time writes were closed here (0: never): an answer held
  // for replicas since no later than that must not go out as a success.
  std::atomic<std::int64_t> writes_closed_at{0};
  // In cluster mode, until when this server's lease lets it acknowledge writes
  // (lease_deadline.h): set once before serving; null without cluster mode.
  std::shared_ptr<const LeaseDeadline> lease;
  // Run in order by the final save once the table is on disk and the write log is emptied,
  // each to note what that data covers (nothing writes any more). Added before serving.
  std::vector<std::function<void(const Coremap&)>> after_final_save;
};

class CoreDB {
 public:
  // A handle over `table`; with `snapshot_keep` set, snapshots are enabled with that atmost.
  // `table` must not be null: a null table ends the process with "CoreDB created without a
  // table" (a caller's bug, not a runtime condition).
  explicit CoreDB(HTable table, std::optional<std::uint64_t> snapshot_keep = std::nullopt);

  Coremap& table() const { return *table_; }
  const HTable& table_ref() const { return table_; }
  bool is_poisoned() const { return shared_->poisoned.load(std::memory_order_relaxed); }
  void poison() const { shared_->poisoned.store(true, std::memory_order_relaxed); }
  void unpoison() const { shared_->poisoned.store(false, std::memory_order_relaxed); }
  // Null when snapshots are disabled.
  SnapshotState* snapshot_state() const {
    return shared_->snapshot_state ? &*shared_->snapshot_state : nullptr;
  }
  // The write log, or null when there is none. Attached once, before the handle is cloned
  // for any other thread.
  writelog::WriteLog* writelog() const { return shared_->writelog.get(); }
  void attach_writelog(std::shared_ptr<writelog::WriteLog> log) const {
    shared_->writelog = std::move(log);
  }
  // The replication backlog of a primary, or null. Attached once, like the write log.
  replication::Backlog* backlog() const { return shared_->backlog.get(); }
  void attach_backlog(std::shared_ptr<replication::Backlog> backlog) const {
    shared_->backlog = std::move(backlog);
  }
  // The tracker of a primary whose writes wait for replicas, or null. Attached once, like the
  // backlog.
  replication::SyncTracker* sync_tracker() const { return shared_->sync.get(); }
  void attach_sync_tracker(std::shared_ptr<replication::SyncTracker> tracker) const {
    shared_->sync = std::move(tracker);
  }
  // True on a replica: its table changes only by what the primary streams.
  bool is_replica() const { return write_role() == WriteRole::Replica; }
  void make_replica() const { set_write_role(WriteRole::Replica); }
  WriteRole write_role() const { return shared_->write_role.load(std::memory_order_relaxed); }
  // The same, ordered against write_fence's marks (sequentially consistent).
  WriteRole role_now() const { return shared_->write_role.load(std::memory_order_seq_cst); }
  // A change at run time goes through write_fence::close_writes / open_writes instead.
  void set_write_role(WriteRole role) const {
    shared_->write_role.store(role, std::memory_order_seq_cst);
  }
  // Set once before serving: the role may change at run time (see write_fence.h).
  bool role_changes() const { return shared_->role_changes; }
  void allow_role_changes() const { shared_->role_changes = true; }
  // When writes were last closed (steady-clock ticks, 0: never).
  std::int64_t writes_closed_at() const {
    return shared_->writes_closed_at.load(std::memory_order_acquire);
  }
  void note_writes_closed(std::int64_t at) const {
    shared_->writes_closed_at.store(at, std::memory_order_release);
  }
  // The lease deadline of cluster mode, or null. Attached once, like the write log.
  const LeaseDeadline* lease() const { return shared_->lease.get(); }
  void attach_lease(std::shared_ptr<const LeaseDeadline> lease) const {
    shared_->lease = std::move(lease);
  }
  // True in cluster mode once the lease no longer lets this server acknowledge a write.
  bool lease_lapsed() const {
    const LeaseDeadline* lease = shared_->lease.get();
    return lease != nullptr && !lease->open();
  }
  // Adds a step to the final save (see Shared::after_final_save); before serving.
  void on_final_save(std::function<void(const Coremap&)> step) const {
    shared_->after_final_save.push_back(std::move(step));
  }
  // Called by the final save once it succeeded.
  void final_save_done() const {
    for (const auto& step : shared_->after_final_save) step(*table_);
  }
  // How many handles share this state (the final save needs exactly one).
  long shared_count() const { return shared_.use_count(); }

 private:
  std::shared_ptr<Shared> shared_;
  HTable table_;
};

}  // namespace kord::coredb
