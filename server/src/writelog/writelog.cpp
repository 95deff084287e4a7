#include "writelog/writelog.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <limits>

#include "diskstore/disk_error.h"
#include "diskstore/file_io.h"
#include "logging/log.h"
#include "writelog/record.h"
#include "writelog/segments.h"

namespace kord::writelog {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto SYNC_EVERY = 1s;
constexpr auto RECOVERY_EVERY = 1s;
// EverySecond: the flusher writes at most once per WRITE_EVERY, so that a stream of small
// appends costs one wake-up and one write per interval, not one per record. A record waits
// about this long at most in memory before it is written.
constexpr auto WRITE_EVERY = 1ms;

std::size_t stripe_count_for(unsigned processors) {
  return std::bit_ceil(std::max(4u, 2 * std::max(1u, processors)));
}

// The segment is made longer in steps of this many zero bytes ahead of the records: a sync after
// writing into blocks that already exist has no file size or block allocation to commit, which
// took it from about 1.4 ms to about 0.45 ms on this machine's shared disk. Replay reads the
// zeros after the last record as unused space.
constexpr std::size_t PREALLOCATE_STEP = 4u << 20;
constexpr std::size_t ZERO_CHUNK = 1u << 20;

// A buffer that grew for one huge burst is given back rather than kept for good.
constexpr std::size_t RETAINED_BATCH = 4u << 20;

// Threads are spread over the stripes in the order in which they first append.
std::atomic<std::size_t> next_thread_stripe{0};

using diskstore::retry_on_eintr;

// Moves the undos of `from` to the end of `to`, leaving `from` empty.
void take_undos(std::vector<coredb::Undo>& from, std::vector<coredb::Undo>& to) {
  if (to.empty()) {
    to.swap(from);
    return;
  }
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  from.clear();
}

spdlog::logger& log() {
  static spdlog::logger& logger = logging::get("kord::writelog");
  return logger;
}

}  // namespace

WriteLog::WriteLog(SyncPolicy policy, StartPoint from, diskstore::FileSystem& fs, bool active)
    : policy_(policy),
      active_(active),
      fs_(fs),
      next_seq_(from.next_seq),
      stripes_(new Stripe[stripe_count_for(std::thread::hardware_concurrency())]),
      stripe_count_(stripe_count_for(std::thread::hardware_concurrency())),
      segment_(from.next_segment) {}

std::expected<std::shared_ptr<WriteLog>, std::string> WriteLog::open(SyncPolicy policy,
                                                                     StartPoint from,
                                                                     diskstore::FileSystem& fs) {
  auto fd = create_segment(fs, from.next_segment, from.next_seq);
  if (!fd) return std::unexpected("Failed to start the write log: " + fd.error().text);
  std::shared_ptr<WriteLog> wlog(new WriteLog(policy, from, fs, true));
  wlog->fd_ = *fd;
  wlog->file_size_ = wlog->synced_size_ = wlog->allocated_ = segment_start();
  wlog->last_sync_ = Clock::now();
  wlog->flusher_ = std::thread([raw = wlog.get()] { raw->run_flusher(); });
  log().info("Write log started in '{}' ({})", segment_path(from.next_segment),
             policy == SyncPolicy::Always ? "synced before every answer" : "synced every second");
  return wlog;
}

std::shared_ptr<WriteLog> WriteLog::passive(StartPoint from, diskstore::FileSystem& fs) {
  return std::shared_ptr<WriteLog>(new WriteLog(SyncPolicy::EverySecond, from, fs, false));
}

WriteLog::~WriteLog() { stop(); }

WriteLog::Stripe& WriteLog::my_stripe() {
  thread_local const std::size_t mine = next_thread_stripe.fetch_add(1, std::memory_order_relaxed);
  return stripes_[mine & (stripe_count_ - 1)];
}

template <typename Encode>
std::uint64_t WriteLog::append(Encode&& encode, std::uint64_t count,
                               std::vector<coredb::Undo>* undo) {
  Stripe& stripe = my_stripe();
  std::uint64_t round;
  {
    std::lock_guard lock(stripe.mu);
    // Read under the stripe's lock: stop() passes through every stripe's lock after closing,
    // so an append either lands before the flusher's last round or is dropped, never between.
    if (appends_closed_.load(std::memory_order_relaxed)) return DROPPED;
    encode(stripe.buf);
    stripe.records += count;
    // In the same stripe and round as the records, so the flusher settles both together.
    if (undo != nullptr) take_undos(*undo, stripe.undo);
    round = stripe.round;
  }
  // Paired with the flusher, which marks itself idle and then looks at dirty_ once more: one
  // of the two sees the other, so no record waits for a flusher that sleeps on.
  // Read before it is written: under load the flag is nearly always set already, and a plain
  // read leaves its cache line shared between the cores instead of taking it from each other
  // at every append.
  const bool first =
      !dirty_.load(std::memory_order_seq_cst) && !dirty_.exchange(true, std::memory_order_seq_cst);
  if ((first || policy_ == SyncPolicy::Always) && flusher_idle_.load(std::memory_order_seq_cst)) {
    std::lock_guard lock(mu_);
    wake_.notify_one();
  }
  return round;
}

std::uint64_t WriteLog::collect(std::vector<char>& out, std::vector<coredb::Undo>& undo) {
  const std::uint64_t round = round_++;
  dirty_.store(false, std::memory_order_seq_cst);
  std::uint64_t records = 0;
  for (std::size_t i = 0; i < stripe_count_; ++i) {
    Stripe& stripe = stripes_[i];
    std::lock_guard lock(stripe.mu);
    out.insert(out.end(), stripe.buf.begin(), stripe.buf.end());
    stripe.buf.clear();
    take_undos(stripe.undo, undo);
    records += std::exchange(stripe.records, 0);
    if (stripe.buf.capacity() > RETAINED_BATCH) stripe.buf.shrink_to_fit();
    stripe.round = round_;
  }
  stats_.count_appends(records);
  return round;
}

std::uint64_t WriteLog::put(std::uint64_t seq, std::string_view key, std::string_view value) {
  return append([&](std::vector<char>& out) { append_put(out, seq, key, value); }, 1, nullptr);
}

std::uint64_t WriteLog::del(std::uint64_t seq, std::string_view key) {
  return append([&](std::vector<char>& out) { append_del(out, seq, key); }, 1, nullptr);
}

std::uint64_t WriteLog::clear(std::uint64_t seq) {
  return append([&](std::vector<char>& out) { append_clear(out, seq); }, 1, nullptr);
}

std::uint64_t WriteLog::append_encoded(std::string_view records, std::uint64_t count,
                                       std::vector<coredb::Undo>& undo) {
  return append(
      [&](std::vector<char>& out) { out.insert(out.end(), records.begin(), records.end()); }, count,
      &undo);
}

void WriteLog::keep_undo(std::uint64_t round, std::vector<coredb::Undo>&& undo) {
  if (!undo.empty()) undo_rounds_.emplace_back(round, std::move(undo));
  undo.clear();
}

std::vector<coredb::Undo> WriteLog::resolve_undo(std::uint64_t end, bool ok) {
  std::vector<coredb::Undo> settled;
  std::size_t n = 0;
  while (n < undo_rounds_.size() && undo_rounds_[n].first <= end) {
    take_undos(undo_rounds_[n].second, settled);
    ++n;
  }
  undo_rounds_.erase(undo_rounds_.begin(), undo_rounds_.begin() + static_cast<std::ptrdiff_t>(n));
  if (ok) {
    // A record passed over for a key that a later write held: that write is on disk now (or
    // was taken back in an earlier round, which restored what this one left and applied it).
    take_undos(passed_over_, settled);
    return settled;  // let go of once the waiters are woken
  }
  if (settled.empty() && passed_over_.empty()) return {};
  take_undos(passed_over_, settled);
  passed_over_ = coredb::Coremap::take_back(std::move(settled));
  take_backs_.fetch_add(1, std::memory_order_acq_rel);
  return {};
}

Settled WriteLog::settled(std::uint64_t position) {
  if (position == DROPPED) return Settled::Failed;
  if (position > settled_.load(std::memory_order_acquire)) return Settled::Pending;
  if (!ever_failed_.load(std::memory_order_acquire)) return Settled::Durable;
  std::lock_guard lock(settle_mu_);
  for (const auto& [from, to] : failed_ranges_) {
    if (position > from && position <= to) return Settled::Failed;
  }
  return Settled::Durable;
}

void WriteLog::when_settled(std::uint64_t position, std::move_only_function<void(bool)> done) {
  {
    std::lock_guard lock(settle_mu_);
    if (position != DROPPED && position > settled_.load(std::memory_order_relaxed)) {
      waiters_.push_back(Waiter{position, std::move(done)});
      return;
    }
  }
  done(settled(position) == Settled::Durable);
}

coredb::Outcome WriteLog::outcome(std::uint64_t position, Clock::time_point) {
  switch (settled(position)) {
    case Settled::Pending: return coredb::Outcome::Pending;
    case Settled::Durable: return coredb::Outcome::Done;
    case Settled::Failed: break;
  }
  return coredb::Outcome::Failed;
}

void WriteLog::notify_settled(std::uint64_t position, Clock::time_point,
                              std::move_only_function<void()> done) {
  when_settled(position, [done = std::move(done)](bool) mutable { done(); });
}

void WriteLog::settle(std::uint64_t end, bool ok) {
  // A failed round's writes are taken back before any waiter learns of the failure.
  const std::vector<coredb::Undo> done_with = resolve_undo(end, ok);
  std::vector<Waiter> ready;
  {
    std::lock_guard lock(settle_mu_);
    const std::uint64_t from = settled_.load(std::memory_order_relaxed);
    if (end <= from) return;
    if (!ok) {
      failed_ranges_.emplace_back(from, end);
      ever_failed_.store(true, std::memory_order_release);
    }
    settled_.store(end, std::memory_order_release);
    // No element is ever moved onto itself: a self-moved std::move_only_function destroys its
    // target first.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < waiters_.size(); ++i) {
      if (waiters_[i].position <= end) {
        ready.push_back(std::move(waiters_[i]));
      } else {
        if (kept != i) waiters_[kept] = std::move(waiters_[i]);
        ++kept;
      }
    }
    waiters_.erase(waiters_.begin() + static_cast<std::ptrdiff_t>(kept), waiters_.end());
  }
  for (auto& w : ready) w.done(ok);
}

void WriteLog::run_flusher() {
  std::vector<char> batch;
  std::vector<coredb::Undo> batch_undo;
  for (;;) {
    std::optional<RollRequest> roll;
    std::uint64_t end = 0;
    bool stopping = false;
    Released* sink = nullptr;
    {
      std::unique_lock lock(mu_);
      while (!roll_ && !stopping_) {
        const bool dirty = dirty_.load(std::memory_order_seq_cst);
        if (dirty && (policy_ == SyncPolicy::Always || Clock::now() >= last_write_ + WRITE_EVERY)) {
          break;
        }
        flusher_idle_.store(true, std::memory_order_seq_cst);
        if (!dirty && dirty_.load(std::memory_order_seq_cst)) {
          flusher_idle_.store(false, std::memory_order_relaxed);
          continue;  // an append came in meanwhile and may not have woken us
        }
        const bool failed = failed_.load(std::memory_order_relaxed);
        std::optional<Clock::time_point> due;
        if (failed) {
          due = last_recovery_ + RECOVERY_EVERY;
        } else if (unsynced_) {
          due = last_sync_ + SYNC_EVERY;
        }
        if (dirty)
          due = due ? std::min(*due, last_write_ + WRITE_EVERY) : last_write_ + WRITE_EVERY;
        bool timed_out = false;
        if (due) {
          timed_out = wake_.wait_until(lock, *due) == std::cv_status::timeout;
        } else {
          wake_.wait(lock);
        }
        flusher_idle_.store(false, std::memory_order_relaxed);
        if (timed_out && !dirty_.load(std::memory_order_seq_cst)) break;  // sync or recovery due
      }
      roll = std::move(roll_);
      roll_.reset();
      if (dirty_.load(std::memory_order_seq_cst) || stopping_) {
        // The marker goes in front of the records. After a roll they go to a new segment,
        // which starts with its own; what was synced of the old one would be no claim there.
        std::size_t marker = 0;
        if (mark_due_ && !roll) {
          append_synced(batch, synced_size_);
          marker = batch.size();
        }
        end = collect(batch, batch_undo);
        if (batch.size() == marker) {
          batch.clear();  // no records: the marker waits for some
        } else if (marker != 0) {
          mark_due_ = false;
        }
      }
      stopping = stopping_;
      sink = release_.get();
    }
    if (roll) keep_undo(roll->tail_end, std::move(roll->tail_undo));
    keep_undo(end, std::move(batch_undo));
    if (roll) {
      release(sink, roll->tail, write_batch(roll->tail, roll->tail_end, true));
      switch_segment(*roll);
    }
    if (!batch.empty()) {
      const bool written = write_batch(batch, end, policy_ == SyncPolicy::Always);
      release(sink, batch, written && policy_ == SyncPolicy::Always);
      last_write_ = Clock::now();
      if (failed_.load(std::memory_order_relaxed)) mark_due_ = true;  // the marker was lost too
    }
    batch.clear();
    if (batch.capacity() > RETAINED_BATCH) batch.shrink_to_fit();

    const auto now = Clock::now();
    if (failed_.load(std::memory_order_relaxed)) {
      if (now - last_recovery_ >= RECOVERY_EVERY) try_recover();
    } else if (unsynced_ && (stopping || now - last_sync_ >= SYNC_EVERY)) {
      sync_now(end);
    }
    if (stopping) break;
  }
  if (fd_ >= 0) fs_.close(fd_);
  fd_ = -1;
}

void WriteLog::release_to(std::shared_ptr<Released> sink) {
  std::lock_guard lock(mu_);
  release_ = std::move(sink);
}

void WriteLog::release(Released* sink, const std::vector<char>& bytes, bool synced) {
  if (sink == nullptr || bytes.empty()) return;
  if (synced) {
    sink->synced(bytes);
  } else {
    sink->failed(bytes);
  }
}

bool WriteLog::write_batch(const std::vector<char>& bytes, std::uint64_t end, bool sync) {
  if (bytes.empty()) return true;
  if (failed_.load(std::memory_order_relaxed)) {
    settle(end, false);  // dropped: nothing is written until the log has recovered
    return false;
  }
  const std::uint64_t before = file_size_;
  if (file_size_ + bytes.size() > allocated_) {
    if (int err = extend(file_size_ + bytes.size())) {
      fail(end, "extend", err, before);
      return false;
    }
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto n = fs_.pwrite(fd_, bytes.data() + done, bytes.size() - done,
                        static_cast<off_t>(file_size_ + done));
    if (!n && n.error() == EINTR) continue;
    if (!n || *n == 0) {
      fail(end, "write to", n ? ENOSPC : n.error(), before);
      return false;
    }
    done += *n;
  }
  file_size_ += bytes.size();
  unsynced_ = true;
  if (sync) return sync_now(end);
  settle_written_ = end;
  return true;
}

int WriteLog::extend(std::uint64_t needed) {
  static const std::vector<char> zeros(ZERO_CHUNK, '\0');
  const std::uint64_t target = (needed / PREALLOCATE_STEP + 1) * PREALLOCATE_STEP;
  while (allocated_ < target) {
    const std::size_t len =
        static_cast<std::size_t>(std::min<std::uint64_t>(ZERO_CHUNK, target - allocated_));
    auto n = fs_.pwrite(fd_, zeros.data(), len, static_cast<off_t>(allocated_));
    if (!n && n.error() == EINTR) continue;
    if (!n) return n.error();
    if (*n == 0) return ENOSPC;
    allocated_ += *n;
  }
  return 0;
}

bool WriteLog::sync_now(std::uint64_t end) {
  const auto began = Clock::now();
  const int err = retry_on_eintr([&] { return fs_.fdatasync(fd_); });
  stats_.count_sync(Clock::now() - began);
  if (err != 0) {
    fail(end, "sync", err, synced_size_);
    return false;
  }
  synced_size_ = file_size_;
  mark_due_ = true;
  unsynced_ = false;
  last_sync_ = Clock::now();
  settle(std::max(end, settle_written_), true);
  return true;
}

void WriteLog::fail(std::uint64_t end, const std::string& what, int err, std::uint64_t cut_to) {
  std::uint64_t segment;
  {
    std::lock_guard lock(mu_);
    segment = segment_;
    failed_.store(true, std::memory_order_relaxed);
  }
  log().error(
      "Failed to {} the write log '{}': {}. Writes are refused until it can be synced "
      "again",
      what, segment_path(segment), diskstore::os_text(err));
  cut_to_ = cut_to;
  unsynced_ = false;
  last_recovery_ = Clock::now();
  settle(std::max(end, settle_written_), false);
}

void WriteLog::try_recover() {
  last_recovery_ = Clock::now();
  int err = retry_on_eintr([&] { return fs_.ftruncate(fd_, static_cast<off_t>(cut_to_)); });
  if (err == 0) err = retry_on_eintr([&] { return fs_.fdatasync(fd_); });
  if (err != 0) return;  // tried again in a second
  file_size_ = synced_size_ = allocated_ = cut_to_;
  std::uint64_t dropped;
  std::vector<char> given_up;  // appended while the log was failed: given up like the rest
  Released* sink = nullptr;
  {
    std::lock_guard lock(mu_);
    sink = release_.get();
    std::vector<coredb::Undo> undo;
    dropped = collect(given_up, undo);
    keep_undo(dropped, std::move(undo));
    failed_.store(false, std::memory_order_relaxed);
  }
  settle(dropped, false);
  release(sink, given_up, false);
  log().info("The write log is synced again; writes are accepted");
}

void WriteLog::switch_segment(const RollRequest& request) {
  std::uint64_t number;
  {
    std::lock_guard lock(mu_);
    number = segment_ + 1;
  }
  const bool was_failed = failed_.load(std::memory_order_relaxed);
  if (was_failed) {
    // Best effort: a torn end of the old segment is also cut at replay.
    retry_on_eintr([&] { return fs_.ftruncate(fd_, static_cast<off_t>(cut_to_)); });
  }
  auto fd = create_segment(fs_, number, request.base);
  std::lock_guard lock(mu_);
  if (fd) {
    fs_.close(fd_);
    fd_ = *fd;
    file_size_ = synced_size_ = allocated_ = segment_start();
    mark_due_ = false;  // the new segment starts with its marker
    unsynced_ = false;
    segment_ = number;
    roll_result_ = number;
    // The new segment's header was synced: the log works again.
    if (was_failed) failed_.store(false, std::memory_order_relaxed);
    log().info("Write log rolled over to '{}'", segment_path(number));
  } else {
    roll_result_ = std::unexpected(fd.error().text);
  }
  ++rolls_done_;
  rolled_.notify_all();
}

std::expected<std::uint64_t, std::string> WriteLog::roll() {
  std::unique_lock lock(mu_);
  if (!active_) return segment_;
  if (stopping_) return std::unexpected(std::string("the write log has stopped"));
  // Under the lock: a record appended after this numbered at or above `base` cannot have been
  // appended before it (see the header), so it lands in the new segment.
  rolled_.wait(lock, [&] { return !roll_; });
  // Every stripe is held while the base is read and the stripes are emptied, so the argument
  // above holds for each of them.
  for (std::size_t i = 0; i < stripe_count_; ++i) stripes_[i].mu.lock();
  RollRequest request{{}, round_, next_seq_.load(std::memory_order_acquire), {}};
  ++round_;
  std::uint64_t records = 0;
  for (std::size_t i = 0; i < stripe_count_; ++i) {
    Stripe& stripe = stripes_[i];
    request.tail.insert(request.tail.end(), stripe.buf.begin(), stripe.buf.end());
    stripe.buf.clear();
    take_undos(stripe.undo, request.tail_undo);
    records += std::exchange(stripe.records, 0);
    stripe.round = round_;
  }
  stats_.count_appends(records);
  for (std::size_t i = stripe_count_; i-- > 0;) stripes_[i].mu.unlock();
  roll_ = std::move(request);
  const std::uint64_t ticket = ++rolls_asked_;
  wake_.notify_one();
  rolled_.wait(lock, [&] { return rolls_done_ >= ticket; });
  return roll_result_;
}

std::expected<void, std::string> WriteLog::retire_below(std::uint64_t number) {
  auto deleted = delete_segments_below(fs_, number);
  if (!deleted) return std::unexpected(std::move(deleted.error().text));
  return {};
}

void WriteLog::stop() {
  appends_closed_.store(true, std::memory_order_relaxed);
  // An append that read the flag as open is done once its stripe's lock is free; what it
  // appended is then in the last round, which the flusher writes and settles.
  for (std::size_t i = 0; i < stripe_count_; ++i) std::lock_guard barrier(stripes_[i].mu);
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    wake_.notify_one();
  }
  if (flusher_.joinable() && flusher_.get_id() != std::this_thread::get_id()) flusher_.join();
}

namespace {

// A save that ran while writes were taken back may hold some of them; it is made again, a few
// times at most (the log refuses writes after a failure, so a second round seldom meets one).
constexpr int SAVE_ATTEMPTS = 3;

}  // namespace

std::expected<void, std::string> save_covered(WriteLog& wlog, const coredb::Coremap& table,
                                              const SaveTable& save) {
  for (int attempt = 1;; ++attempt) {
    const std::uint64_t take_backs = wlog.take_backs();
    auto rolled = wlog.roll();
    if (!rolled) {
      log().error("Failed to roll the write log over: {}. This save deletes no segments",
                  rolled.error());
    }
    auto saved = save(table);
    if (saved && wlog.take_backs() != take_backs && attempt < SAVE_ATTEMPTS) {
      log().info("Writes were taken back during the save; saving again");
      continue;
    }
    if (saved && rolled) {
      if (auto retired = wlog.retire_below(*rolled); !retired) {
        log().error("Failed to delete the write log segments covered by the save: {}",
                    retired.error());
      }
    }
    return saved;
  }
}

void clear_after_final_save(diskstore::FileSystem& fs) {
  auto deleted = delete_segments_below(fs, std::numeric_limits<std::uint64_t>::max());
  if (!deleted) {
    log().error("Failed to delete the write log after the final save: {}", deleted.error().text);
  }
}

}  // namespace kord::writelog
