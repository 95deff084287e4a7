#include "actions/logged_writes.h"

namespace kord::actions {

void TableWriter::appended(std::uint64_t position) {
  if (log_->waits_for_sync()) con_.hold_for_log(position);
}

void TableWriter::record_put(std::uint64_t seq, std::string_view key, std::string_view value) {
  if (log_ != nullptr) appended(log_->put(seq, key, value));
  if (backlog_ != nullptr) backlog_->put(seq, key, value);
}

void TableWriter::record_del(std::uint64_t seq, std::string_view key) {
  if (log_ != nullptr) appended(log_->del(seq, key));
  if (backlog_ != nullptr) backlog_->del(seq, key);
}

void TableWriter::record_clear(std::uint64_t seq) {
  if (log_ != nullptr) appended(log_->clear(seq));
  if (backlog_ != nullptr) backlog_->clear(seq);
}

bool TableWriter::logged_insert_if_absent(coredb::Data key, coredb::Data value) {
  auto stamp = this->stamp();
  // The table takes its own copies (a count each at most); ours are what the record is made of.
  if (!table_.true_if_insert(key, value, &stamp)) return false;
  record_put(stamp.seq(), key.view(), value.view());
  return true;
}

bool TableWriter::logged_update_if_present(coredb::Data key, coredb::Data value) {
  auto stamp = this->stamp();
  if (!table_.true_if_update(key, value, &stamp)) return false;
  record_put(stamp.seq(), key.view(), value.view());
  return true;
}

void TableWriter::logged_insert(coredb::Data key, coredb::Data value) {
  auto stamp = this->stamp();
  table_.insert(key, value, &stamp);
  record_put(stamp.seq(), key.view(), value.view());
}

std::optional<coredb::Data> TableWriter::remove(std::string_view key) {
  if (!numbered()) {
    auto entry = table_.remove(key);
    if (!entry) return std::nullopt;
    return std::move(entry->second);
  }
  auto stamp = this->stamp();
  auto entry = table_.remove(key, &stamp);
  if (!entry) return std::nullopt;
  record_del(stamp.seq(), key);
  return std::move(entry->second);
}

void TableWriter::clear() {
  if (!numbered()) {
    table_.clear();
    return;
  }
  auto stamp = this->stamp();
  table_.clear_at_once(stamp);
  record_clear(stamp.seq());
}

}  // namespace kord::actions
