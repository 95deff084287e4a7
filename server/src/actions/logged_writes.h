#pragma once
// TableWriter: the table's writers as the actions call them, logged when the write log is on.
//
// Without a logging write log each call is the table's own. With one, the table draws a
// sequence number under the key's shard lock when the write takes effect, and the record of
// that effect (a put, a del or a clear, never the refused or no-op ones) is appended. FLUSHDB
// is then one clear of every shard at one moment.
//
// With `syncreplicas` above 0, the answer is also held until enough replicas confirm the
// action's last write (its highest sequence number: a replica confirms every record up to a
// position), counted from the moment the TableWriter goes.
//
// When answers wait for the sync (`always`), every write also keeps an undo (coredb/undo.h),
// and the action's records are appended together when the TableWriter goes, as one log
// position for which the connection's pending answer is held (see resp/output.h). If that
// position fails, the log takes back every write of the action before the answer (the server
// error) can leave: a multi-key write is undone whole. With `everysec` the answers go out as
// success before any sync, so nothing is kept and nothing is ever undone; the records are
// appended one by one, as the writes happen.
//
// On a primary the records also go to the replication backlog: at once, unless the answers
// wait for the log's sync; then the log hands them over once synced, and a write taken back
// reaches the replicas as a VOID record of its number (replication/log_release.h).
//
// One TableWriter serves one action on one connection; it is not shared between threads, and
// it must be gone (its records appended) before the action returns. One at a time per thread.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "coredb/coredb.h"
#include "coredb/data.h"
#include "coredb/undo.h"
#include "resp/output.h"
#include "replication/backlog.h"
#include "writelog/writelog.h"

namespace kord::actions {

// True while writes are refused: after a failed save or snapshot (the poisoned flag), or while
// the write log cannot sync.
inline bool writes_refused(const coredb::CoreDB& db) {
  if (db.is_poisoned()) return true;
  const writelog::WriteLog* log = db.writelog();
  return log != nullptr && log->refusing_writes();
}

class TableWriter {
 public:
  TableWriter(const coredb::CoreDB& db, resp::ProtocolConnectionExt& con)
      : table_(db.table()), con_(con) {
    if (auto* log = db.writelog(); log != nullptr && log->logging()) {
      log_ = log;
      held_ = log->waits_for_sync();
    }
    backlog_ = db.backlog();
    waits_for_replicas_ = backlog_ != nullptr && db.sync_tracker() != nullptr;
  }
  TableWriter(const TableWriter&) = delete;
  TableWriter& operator=(const TableWriter&) = delete;
  // Appends the held records (see above).
  ~TableWriter() {
    if (pending_ != 0) append_held();
    if (last_seq_ != 0) hold_for_replicas();
  }

  // Coremap::true_if_insert
  bool insert_if_absent(coredb::Data key, coredb::Data value) {
    if (!numbered()) return table_.true_if_insert(std::move(key), std::move(value));
    return logged_insert_if_absent(std::move(key), std::move(value));
  }
  // Coremap::true_if_update
  bool update_if_present(coredb::Data key, coredb::Data value) {
    if (!numbered()) return table_.true_if_update(std::move(key), std::move(value));
    return logged_update_if_present(std::move(key), std::move(value));
  }
  // Coremap::insert, without the previous value
  void insert(coredb::Data key, coredb::Data value) {
    if (!numbered()) {
      table_.insert(std::move(key), std::move(value));
      return;
    }
    logged_insert(std::move(key), std::move(value));
  }
  // Coremap::remove: the removed value
  std::optional<coredb::Data> remove(std::string_view key);
  // Coremap::clear, or clear_at_once when logged
  void clear();

 private:
  bool logged_insert_if_absent(coredb::Data key, coredb::Data value);
  bool logged_update_if_present(coredb::Data key, coredb::Data value);
  void logged_insert(coredb::Data key, coredb::Data value);
  // Writes are numbered when they are logged or streamed to replicas.
  bool numbered() const { return log_ != nullptr || backlog_ != nullptr; }
  // A stamp for the next write, from the log's counter when there is a log (the backlog then
  // numbers alike); held: with the undo slot the table fills.
  coredb::WriteStamp stamp();
  // After a write that took effect under `stamp`: its record goes to the backlog, and to the
  // log at once (everysec) or kept with its undo for append_held.
  void put(const coredb::WriteStamp& stamp, std::string_view key, std::string_view value);
  void del(const coredb::WriteStamp& stamp, std::string_view key);
  void clear_record(const coredb::WriteStamp& stamp);
  void held_record();
  void append_held();
  // Notes a streamed write's number, for hold_for_replicas.
  void streamed(std::uint64_t seq) {
    if (waits_for_replicas_ && seq > last_seq_) last_seq_ = seq;
  }
  // Holds the answer until enough replicas confirm the action's last write.
  void hold_for_replicas();

  coredb::Coremap& table_;
  resp::ProtocolConnectionExt& con_;
  writelog::WriteLog* log_ = nullptr;        // set when writes are logged
  replication::Backlog* backlog_ = nullptr;  // set on a primary that takes replicas
  bool held_ = false;                        // the answer waits for the records' sync
  std::uint64_t pending_ = 0;                // held records not yet appended
  bool waits_for_replicas_ = false;          // the answer waits for replicas' confirmations
  std::uint64_t last_seq_ = 0;               // the highest number streamed, when it waits
};

}  // namespace kord::actions
