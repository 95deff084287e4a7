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

namespace kord::writelog {
class WriteLog;
}
namespace kord::replication {
class Backlog;
class SyncTracker;
}

namespace kord::coredb {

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
  // Set once before serving on a replica: every write action is refused.
  bool replica = false;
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
  bool is_replica() const { return shared_->replica; }
  void make_replica() const { shared_->replica = true; }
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
