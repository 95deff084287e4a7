#include "replication/replica_log.h"

#include <condition_variable>

#include "logging/log.h"

namespace kord::replication {
namespace {

spdlog::logger& log() {
  static spdlog::logger& logger = logging::get("kord::replication");
  return logger;
}

using Fail = std::unexpected<std::string>;

}  // namespace

ReplicaLog::ReplicaLog(writelog::WriteLog& log, ReplicaPosition& position,
                       writelog::SaveTable save_data, std::shared_ptr<std::mutex> saves,
                       std::string position_file)
    : log_(log),
      position_(position),
      save_data_(std::move(save_data)),
      saves_(std::move(saves)),
      position_file_(std::move(position_file)),
      durable_(position.current().applied) {}

void ReplicaLog::begin() {
  if (!lost_) return;
  pending_.clear();
  lost_ = false;
}

void ReplicaLog::issued_up_to(std::uint64_t seq) {
  pending_.clear();
  lost_ = false;
  position_due_ = false;
  durable_ = seq;
}

void ReplicaLog::append(const writelog::Record& r) {
  // The table holds the record already: a roll that reads the counter past it starts a segment
  // that need not hold it, since the save after that roll does.
  log_.counter().store(r.seq + 1, std::memory_order_release);
  std::uint64_t round = writelog::WriteLog::DROPPED;
  switch (r.kind) {
    case writelog::Kind::Put:
      round = log_.put(r.seq, r.key, r.value);
      break;
    case writelog::Kind::Del:
      round = log_.del(r.seq, r.key);
      break;
    case writelog::Kind::Clear:
      round = log_.clear(r.seq);
      break;
    case writelog::Kind::Void:
      // Nothing to log: the number is held once everything before it is.
      if (pending_.empty()) {
        if (!lost_) durable_ = r.seq;
      } else {
        pending_.back().seq = r.seq;
      }
      return;
    default:
      return;  // the applier passes only records of the stream
  }
  if (round == writelog::WriteLog::DROPPED) {
    lost_ = true;
    return;
  }
  if (!pending_.empty() && pending_.back().round == round) {
    pending_.back().seq = r.seq;
  } else {
    pending_.push_back(Pending{round, r.seq});
  }
}

void ReplicaLog::wait_for(std::uint64_t round) {
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  log_.when_settled(round, [done](bool) {
    std::lock_guard lock(done->mu);
    done->done = true;
    done->cv.notify_all();
  });
  std::unique_lock lock(done->mu);
  done->cv.wait(lock, [&] { return done->done; });
}

std::expected<std::uint64_t, std::string> ReplicaLog::settle(bool wait) {
  // Rounds settle in order: waiting for the newest settles every one before it.
  if (wait && !lost_ && !pending_.empty()) wait_for(pending_.back().round);
  while (!lost_ && !pending_.empty()) {
    const Pending p = pending_.front();
    const auto s = log_.settled(p.round);
    if (s == writelog::Settled::Pending) break;
    if (s == writelog::Settled::Failed) {
      lost_ = true;
      break;
    }
    durable_ = p.seq;
    pending_.pop_front();
  }
  if (lost_) {
    return Fail("the write log lost records after " + std::to_string(durable_) +
                " (a write or sync failed); the replica resumes from there");
  }
  note_exact();
  return durable_;
}

void ReplicaLog::note_exact() {
  if (!position_due_ || durable_ + 1 < exact_from_) return;
  std::lock_guard lock(*saves_);
  write_exact();
}

void ReplicaLog::write_exact() {
  position_due_ = false;
  const SavedPosition at{position_.current().history, durable_};
  if (auto wrote = write_position(at, position_file_); !wrote) {
    log().warn("{}: after a restart the replica takes a full copy", wrote.error());
    return;
  }
  log().info("The full copy is on disk with the records up to {}: a restart resumes from there",
             durable_);
}

std::expected<void, std::string> ReplicaLog::replace(const coredb::Coremap& table,
                                                     std::uint64_t image_seq,
                                                     std::uint64_t image_end,
                                                     const std::function<void()>& swap) {
  std::lock_guard lock(*saves_);
  swap();
  pending_.clear();
  lost_ = false;
  position_due_ = false;
  // The data file and the log describe the old table from here on: the position that named
  // them goes first, so that nothing resumes from them.
  if (auto removed = write_position(std::nullopt, position_file_); !removed) {
    return Fail(removed.error());
  }
  log_.counter().store(image_seq, std::memory_order_release);
  auto rolled = log_.roll();
  if (!rolled) return Fail("cannot start the write log again: " + rolled.error());
  if (auto saved = save_data_(table); !saved) {
    return Fail("cannot save the full copy: " + saved.error());
  }
  if (auto retired = log_.retire_below(*rolled); !retired) {
    return Fail("cannot delete the write log of the old table: " + retired.error());
  }
  durable_ = image_seq - 1;
  exact_from_ = image_end;
  position_due_ = true;
  if (durable_ + 1 >= exact_from_) write_exact();
  return {};
}

}  // namespace kord::replication
