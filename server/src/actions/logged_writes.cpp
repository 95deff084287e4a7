/*
 * Applies writes to the table and, when a log is set, appends a record of each one that took
 * effect. Every logged path creates a stamp, passes it to the table call and reads stamp.seq()
 * only afterwards, because the table draws the number during that call. A call that changes
 * nothing returns before the append. Each record's position then goes through appended, which may
 * hold the connection's answer.
 */
#include "actions/logged_writes.h"

namespace kord::actions {

void TableWriter::appended(std::uint64_t position) {
  if (log_->waits_for_sync()) con_.hold_for_log(position);
}

bool TableWriter::logged_insert_if_absent(coredb::Data key, coredb::Data value) {
  auto stamp = log_->stamp();
  // The table takes its own copies (a count each at most); ours are what the record is made of.
  if (!table_.true_if_insert(key, value, &stamp)) return false;
  appended(log_->put(stamp.seq(), key.view(), value.view()));
  return true;
}

bool TableWriter::logged_update_if_present(coredb::Data key, coredb::Data value) {
  auto stamp = log_->stamp();
  if (!table_.true_if_update(key, value, &stamp)) return false;
  appended(log_->put(stamp.seq(), key.view(), value.view()));
  return true;
}

void TableWriter::logged_insert(coredb::Data key, coredb::Data value) {
  auto stamp = log_->stamp();
  table_.insert(key, value, &stamp);
  appended(log_->put(stamp.seq(), key.view(), value.view()));
}

std::optional<coredb::Data> TableWriter::remove(std::string_view key) {
  if (log_ == nullptr) {
    auto entry = table_.remove(key);
    if (!entry) return std::nullopt;
    return std::move(entry->second);
  }
  auto stamp = log_->stamp();
  auto entry = table_.remove(key, &stamp);
  if (!entry) return std::nullopt;
  appended(log_->del(stamp.seq(), key));
  return std::move(entry->second);
}

void TableWriter::clear() {
  if (log_ == nullptr) {
    table_.clear();
    return;
  }
  auto stamp = log_->stamp();
  // One stamp covers all shards, so the whole clear is a single record.
  table_.clear_at_once(stamp);
  appended(log_->clear(stamp.seq()));
}

}  // namespace kord::actions
