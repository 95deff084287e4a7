#pragma once
// TableWriter: the table's writers as the actions call them, logged when the write log is on.
//
// Without a logging write log each call is the table's own. With one, the table draws a
// sequence number under the key's shard lock when the write takes effect, the record of that
// effect (a put, a del or a clear, never the refused or no-op ones) is appended, and, when
// answers wait for the sync, the connection's pending answer is held for the record (see
// resp/output.h). FLUSHDB is then one clear of every shard at one moment.
//
// One TableWriter serves one action on one connection; it is not shared between threads.

#include <cstdint>
#include <optional>
#include <string_view>

#include "coredb/coredb.h"
#include "coredb/data.h"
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
    if (auto* log = db.writelog(); log != nullptr && log->logging()) log_ = log;
    backlog_ = db.backlog();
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
  void appended(std::uint64_t position);

  // Writes are numbered when they are logged or streamed to replicas.
  bool numbered() const { return log_ != nullptr || backlog_ != nullptr; }
  coredb::WriteStamp stamp() { return log_ != nullptr ? log_->stamp() : backlog_->stamp(); }
  // The record of a write that took effect, to the log and to the backlog.
  void record_put(std::uint64_t seq, std::string_view key, std::string_view value);
  void record_del(std::uint64_t seq, std::string_view key);
  void record_clear(std::uint64_t seq);

  coredb::Coremap& table_;
  resp::ProtocolConnectionExt& con_;
  writelog::WriteLog* log_ = nullptr;          // set when writes are logged
  replication::Backlog* backlog_ = nullptr;  // set on a primary that takes replicas
};

}  // namespace kord::actions
