#include "actions/logged_writes.h"

#include "writelog/record.h"

namespace kord::actions {
namespace {

// The held records and undos of the action under way on this thread (an action runs to its
// end without suspending, and one TableWriter lives at a time per thread): kept between
// actions, so that holding them costs no allocation once they have grown.
struct HeldRecords {
  std::vector<char> bytes;
  std::vector<coredb::Undo> undos;
};

HeldRecords& held_records() {
  thread_local HeldRecords held;
  return held;
}

}  // namespace

coredb::WriteStamp TableWriter::stamp() {
  if (log_ == nullptr) return backlog_->stamp();
  if (!held_) return log_->stamp();
  // The slot of a write that changed nothing (left unfilled) serves the next one.
  auto& undos = held_records().undos;
  if (undos.empty() || undos.back().filled()) undos.emplace_back();
  return log_->stamp(&undos.back());
}

void TableWriter::held_record() { ++pending_; }

void TableWriter::put(const coredb::WriteStamp& stamp, std::string_view key,
                      std::string_view value) {
  if (backlog_ != nullptr) {
    // Held records reach the backlog from the log, once synced (replication/log_release.h).
    if (!held_) backlog_->put(stamp.seq(), key, value);
    streamed(stamp.seq());
  }
  if (log_ == nullptr) return;
  if (!held_) {
    log_->put(stamp.seq(), key, value);
    return;
  }
  writelog::append_put(held_records().bytes, stamp.seq(), key, value);
  held_record();
}

void TableWriter::del(const coredb::WriteStamp& stamp, std::string_view key) {
  if (backlog_ != nullptr) {
    // Held records reach the backlog from the log, once synced (replication/log_release.h).
    if (!held_) backlog_->del(stamp.seq(), key);
    streamed(stamp.seq());
  }
  if (log_ == nullptr) return;
  if (!held_) {
    log_->del(stamp.seq(), key);
    return;
  }
  writelog::append_del(held_records().bytes, stamp.seq(), key);
  held_record();
}

void TableWriter::clear_record(const coredb::WriteStamp& stamp) {
  if (backlog_ != nullptr) {
    // Held records reach the backlog from the log, once synced (replication/log_release.h).
    if (!held_) backlog_->clear(stamp.seq());
    streamed(stamp.seq());
  }
  if (log_ == nullptr) return;
  if (!held_) {
    log_->clear(stamp.seq());
    return;
  }
  writelog::append_clear(held_records().bytes, stamp.seq());
  held_record();
}

void TableWriter::append_held() {
  HeldRecords& held = held_records();
  if (!held.undos.back().filled()) held.undos.pop_back();
  const std::uint64_t position = log_->append_encoded(
      std::string_view(held.bytes.data(), held.bytes.size()), pending_, held.undos);
  if (position == writelog::WriteLog::DROPPED) {
    // The log stopped before these records: nothing will settle them, so the writes are taken
    // back here, and the answer is the server error.
    coredb::Coremap::take_back(std::move(held.undos));
    // Their numbers were drawn: the replicas learn that nothing happened under them.
    if (backlog_ != nullptr) backlog_->release(held.bytes, false);
  }
  held.bytes.clear();
  held.undos.clear();
  pending_ = 0;
  con_.hold_until(resp::HoldCause::Log, position);
}

void TableWriter::hold_for_replicas() {
  con_.hold_until(resp::HoldCause::Replicas, last_seq_, std::chrono::steady_clock::now());
  // The record goes out at once instead of at the collector's next round.
  backlog_->nudge();
  last_seq_ = 0;
}

bool TableWriter::logged_insert_if_absent(coredb::Data key, coredb::Data value) {
  auto stamp = this->stamp();
  // The table takes its own copies (a count each at most); ours are what the record is made of.
  if (!table_.true_if_insert(key, value, &stamp)) return false;
  put(stamp, key.view(), value.view());
  return true;
}

bool TableWriter::logged_update_if_present(coredb::Data key, coredb::Data value) {
  auto stamp = this->stamp();
  if (!table_.true_if_update(key, value, &stamp)) return false;
  put(stamp, key.view(), value.view());
  return true;
}

void TableWriter::logged_insert(coredb::Data key, coredb::Data value) {
  auto stamp = this->stamp();
  table_.insert(key, value, &stamp);
  put(stamp, key.view(), value.view());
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
  del(stamp, key);
  return std::move(entry->second);
}

void TableWriter::clear() {
  if (!numbered()) {
    table_.clear();
    return;
  }
  auto stamp = this->stamp();
  table_.clear_at_once(stamp);
  clear_record(stamp);
}

}  // namespace kord::actions
