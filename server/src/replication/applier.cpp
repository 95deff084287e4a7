#include "replication/applier.h"

#include <algorithm>

#include "coredb/spin_rw_lock.h"
#include "logging/log.h"
#include "replication/link.h"
#include "replication/stats.h"

namespace kord::replication {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr auto SILENCE_LIMIT = milliseconds(5000);
constexpr auto SEND_TIMEOUT = milliseconds(10000);
constexpr std::size_t READ_STEP = std::size_t{256} << 10;
// The smallest read. A read prepares as many bytes as it asks for (the buffer is grown, and
// so cleared, by that much), which for the small batches of a primary whose writes wait cost
// more than applying them: the step follows what the reads bring, between this and READ_STEP.
constexpr std::size_t READ_STEP_MIN = std::size_t{16} << 10;
// Bytes of one large message that count as progress against the silence limit (a chunk or a
// batch of records can take longer than the limit to arrive; a trickle cannot pass for one).
constexpr std::size_t PROGRESS_BYTES = std::size_t{64} << 10;
// How long the replica polls its socket for the next records before it sleeps, when the last
// ones came soon after it was ready for them (within SPIN_IF_WITHIN). A primary whose writes
// wait for replicas sends in quick rounds, one per confirmation: a sleeping replica is woken 50
// to 100 microseconds after the bytes arrive, on every round. A primary whose writes do not wait
// sends once a millisecond or so, and the replica sleeps in between, as it learns from the gaps.
constexpr auto SPIN = std::chrono::microseconds(50);
constexpr auto SPIN_IF_WITHIN = std::chrono::microseconds(300);

// A short pause between two polls of the spin (a hint to the core, no system call).
void pause_a_little() {
  for (int i = 0; i < 16; ++i) coredb::cpu_relax();
}

spdlog::logger& log() {
  static spdlog::logger& logger = logging::get("kord::replication");
  return logger;
}

using Fault = std::unexpected<std::string>;

}  // namespace

StreamApplier::StreamApplier(coredb::Coremap& table, ReplicaPosition& position,
                             std::atomic<std::uint64_t>& primary_last, std::string primary,
                             std::uint64_t follows_term, ReplicaLog* log)
    : table_(table),
      position_(position),
      primary_last_(primary_last),
      primary_(std::move(primary)),
      follows_term_(follows_term),
      log_(log),
      history_(position.current().history),
      applied_(position.current().applied),
      term_(position.current().term) {}

std::expected<void, std::string> StreamApplier::check_term(std::uint64_t term,
                                                           const char* what) const {
  if (term >= follows_term_) return {};
  return Fault(std::string(what) + " of term " + std::to_string(term) +
               ", older than the term " + std::to_string(follows_term_) +
               " this replica follows");
}

std::expected<std::size_t, std::string> StreamApplier::consume(std::span<const char> bytes) {
  std::size_t used = 0;
  for (;;) {
    auto r = decode(bytes.subspan(used), PRIMARY_MESSAGE_MAX);
    if (r.status == Decoded::Truncated) return used;
    if (r.status == Decoded::Damaged) return Fault("a damaged or oversized frame");
    if (auto ok = on_message(r.message); !ok) return Fault(ok.error());
    used += r.size;
  }
}

std::expected<void, std::string> StreamApplier::on_message(const Message& m) {
  switch (state_) {
    case State::AwaitStart:
      return on_start(m);
    case State::Copying:
      if (m.type == Type::Chunk) return on_chunk(m);
      if (m.type == Type::CopyEnd) return on_copy_end(m);
      break;
    case State::Streaming:
      if (m.type == Type::Records) return on_records(m);
      if (auto beat = heartbeat_of(m)) {
        if (auto ok = check_term(beat->term, "a heartbeat"); !ok) return ok;
        ++heartbeats_;
        primary_last_.store(beat->last_issued, std::memory_order_relaxed);
        stats().primary_last.store(beat->last_issued, std::memory_order_relaxed);
        return {};
      }
      break;
  }
  return Fault("an unexpected message (type " + std::to_string(static_cast<int>(m.type)) + ")");
}

std::expected<void, std::string> StreamApplier::on_start(const Message& m) {
  if (auto resume = resume_of(m)) {
    if (auto ok = check_term(resume->term, "a primary"); !ok) return ok;
    if (resume->history != history_ || resume->seq != applied_ + 1) {
      return Fault("the primary resumes from record " + std::to_string(resume->seq) +
                   ", but the next one here is " + std::to_string(applied_ + 1));
    }
    log().info("Resuming from the primary at {} from record {}", primary_, resume->seq);
    state_ = State::Streaming;
    return {};
  }
  if (auto copy = full_copy_of(m)) {
    if (auto ok = check_term(copy->term, "a primary"); !ok) return ok;
    if (copy->seq == 0) return Fault("a full copy at record 0");
    fresh_ = table_.empty_sibling();
    loader_ = std::make_unique<CopyLoader>(*fresh_, CopyLoader::default_threads());
    before_copy_ = SavedPosition{history_, applied_, term_};
    image_seq_ = copy->seq;
    image_term_ = copy->term;
    agreed_ = full_copy_agreed_of(m);
    history_ = copy->history;
    copy_entries_ = copy_bytes_ = 0;
    copy_started_ = Clock::now();
    state_ = State::Copying;
    return {};
  }
  return Fault("a first message that is neither a resume nor a full copy");
}

std::expected<void, std::string> StreamApplier::on_chunk(const Message& m) {
  // Checked and counted here; inserted by the loader's threads.
  const bool whole = for_each_entry(m, [&](std::string_view, std::string_view) {
    ++copy_entries_;
  });
  copy_bytes_ += m.body.size();
  if (!whole) return Fault("a damaged chunk of the full copy");
  loader_->add(std::vector<char>(m.body.begin(), m.body.end()));
  return {};
}

std::expected<void, std::string> StreamApplier::on_copy_end(const Message& m) {
  auto end = copy_end_of(m);
  if (!end) return Fault("a damaged end of the full copy");
  loader_->finish();
  loader_.reset();
  if (end->entries != copy_entries_) {
    return Fault("a full copy of " + std::to_string(copy_entries_) + " keys that announced " +
                 std::to_string(end->entries));
  }
  if (end->image_end < image_seq_) return Fault("a full copy that ends before it starts");
  auto swap = [&] {
    table_.replace_at_once(*fresh_);
    position_.swapped_in(history_, image_seq_, end->image_end, image_term_);
  };
  if (log_ == nullptr) {
    swap();
  } else if (auto saved = log_->replace(table_, image_seq_, end->image_end, swap); !saved) {
    fresh_.reset();
    position_.forget();
    return Fault("the full copy is in, but " + saved.error() + "; taking a full copy again");
  }
  fresh_.reset();  // the old contents, freed outside the table's locks
  applied_ = image_seq_ - 1;
  term_ = image_term_;
  log_dropped();
  stats().applied.store(applied_, std::memory_order_relaxed);
  stats().full_syncs.fetch_add(1, std::memory_order_relaxed);
  state_ = State::Streaming;
  log().info("Full copy received from the primary at {}: {} keys, {} bytes in {:.1f} ms, records "
             "follow from {}",
             primary_, copy_entries_, copy_bytes_,
             std::chrono::duration<double, std::milli>(Clock::now() - copy_started_).count(),
             image_seq_);
  return {};
}

void StreamApplier::log_dropped() const {
  const SavedPosition& was = before_copy_;
  if (was.history == 0 || was.applied == 0) return;  // nothing of a line was held
  if (was.history != history_) {
    log().warn("The full copy from the primary at {} replaced this server's table at record {} "
               "of another line of numbers: how many of its records the primary lacked is not "
               "known",
               primary_, was.applied);
    return;
  }
  // Where the lines part, as the primary says, else the copy's point: behind it, every record
  // held here is in the copy too.
  const std::uint64_t from = agreed_.value_or(applied_);
  if (was.applied <= from) return;
  log().warn("Dropped {} record(s) that the primary at {} does not have: this server had records "
             "up to {} and resynchronised from record {} by a full copy",
             was.applied - from, primary_, was.applied, from);
}

void StreamApplier::apply(const writelog::Record& r) {
  switch (r.kind) {
    case writelog::Kind::Put:
      table_.insert(coredb::Data(r.key), coredb::Data(r.value));
      break;
    case writelog::Kind::Del:
      table_.remove(r.key);
      break;
    case writelog::Kind::Clear: {
      // Readers must see the clear whole, as on the primary.
      coredb::WriteStamp stamp(clear_counter_);
      table_.clear_at_once(stamp);
      break;
    }
    case writelog::Kind::Void:
      break;  // a number whose write the primary took back: nothing happened
    case writelog::Kind::Synced:
      break;  // a log file's own marker, never sent: refused by on_records before it gets here
  }
}

void StreamApplier::apply_held() {
  std::size_t n = 0;
  for (std::size_t i = 0; i < held_count_; ++i) {
    const writelog::Record& r = held_[i];
    if (r.kind == writelog::Kind::Put) changes_[n++] = coredb::RunChange{r.key, r.value, false};
    if (r.kind == writelog::Kind::Del) changes_[n++] = coredb::RunChange{r.key, {}, true};
  }
  table_.apply_run(std::span<const coredb::RunChange>(changes_.data(), n));
  if (log_ != nullptr) {
    for (std::size_t i = 0; i < held_count_; ++i) log_->append(held_[i]);
  }
  held_count_ = 0;
}

std::expected<void, std::string> StreamApplier::on_records(const Message& m) {
  std::uint64_t term = 0;
  std::string fault;
  const std::uint64_t before = applied_;
  // The next number expected; applied_ follows once the records are in the table.
  std::uint64_t next = applied_ + 1;
  bool term_ok = true;
  const bool ok = for_each_record(m, term, [&](const writelog::Record& r) {
    // The term comes before the first record: checked once, before anything is applied.
    if (next == before + 1 && term_ok) {
      if (auto checked = check_term(term, "records"); !checked) {
        fault = checked.error();
        term_ok = false;
        return false;
      }
    }
    if (r.seq != next) {
      fault = "a wrong sequence number: expected " + std::to_string(next) + ", got " +
              std::to_string(r.seq);
      return false;
    }
    if (r.kind != writelog::Kind::Put && r.kind != writelog::Kind::Del &&
        r.kind != writelog::Kind::Clear && r.kind != writelog::Kind::Void) {
      fault = "a record of unknown kind";
      return false;
    }
    ++next;
    if (r.kind == writelog::Kind::Clear) {
      // A clear is seen whole: the run before it goes in first, the ones after it follow it.
      apply_held();
      apply(r);
      if (log_ != nullptr) log_->append(r);
    } else {
      held_[held_count_++] = r;
      if (held_count_ == held_.size()) apply_held();
    }
    return true;
  });
  // The records read before a fault are applied, as the position says.
  apply_held();
  applied_ = next - 1;
  if (applied_ != before) {
    term_ = term;
    position_.applied(applied_, term_);
    stats().applied.store(applied_, std::memory_order_relaxed);
  }
  if (!ok) return Fault(fault.empty() ? "a damaged record" : fault);
  return {};
}

Applier::Applier(const coredb::CoreDB& db, ReplicaPosition& position, link::Channel& channel,
                 int stop, std::string primary, std::atomic<std::uint64_t>& primary_last,
                 std::uint64_t follows_term, std::atomic<bool>* streaming, ReplicaLog* log)
    : position_(position),
      log_(log),
      channel_(channel),
      stop_(stop),
      primary_(primary),
      stream_(db.table(), position, primary_last, std::move(primary), follows_term, log),
      streaming_(streaming) {}

std::expected<void, std::string> Applier::send(std::span<const char> bytes) {
  return channel_.send_all(bytes, SEND_TIMEOUT, stop_);
}

LinkEnd Applier::run() {
  struct NotStreaming {
    std::atomic<bool>* flag;
    ~NotStreaming() {
      if (flag != nullptr) flag->store(false, std::memory_order_release);
    }
  } not_streaming{streaming_};
  const auto at = position_.current();
  if (log_ != nullptr) log_->begin();
  out_.clear();
  append_hello(out_, Hello{at.term, at.history, at.applied});
  if (auto sent = send(out_); !sent) {
    return LinkEnd{sent.error() == "stopped", false, "sending the hello failed: " + sent.error()};
  }
  std::optional<std::uint64_t> confirmed;
  std::uint64_t beats_confirmed = 0;
  // The silence limit runs from the last progress: a whole message, or PROGRESS_BYTES more of
  // a large one. A primary that trickles bytes but never completes a message is as silent as
  // one that sends nothing.
  auto progress_at = Clock::now();
  std::size_t partial = 0;  // bytes read since the last progress
  // When the replica last ran out of bytes, and whether it polls before it sleeps next time.
  std::optional<Clock::time_point> idle_since;
  bool spin = false;
  std::size_t step = READ_STEP_MIN;  // what the next read asks for
  for (;;) {
    const auto quiet = std::chrono::duration_cast<milliseconds>(Clock::now() - progress_at);
    if (quiet >= SILENCE_LIMIT) {
      return LinkEnd{false, true,
                     partial == 0 ? "nothing from the primary for 5 s"
                                  : "no whole message from the primary for 5 s"};
    }
    if (!idle_since) idle_since = Clock::now();
    bool ready = false;
    if (spin) {
      for (int round = 0; !ready && Clock::now() - *idle_since < SPIN; ++round) {
        // The socket is asked every few pauses: each ask is a system call.
        if (round % 4 == 0) {
          switch (channel_.wait_readable(stop_, milliseconds(0))) {
            case link::Wait::Stopped: return LinkEnd{true, false, "the server is stopping"};
            case link::Wait::Ready: ready = true; break;
            case link::Wait::Timeout: break;
          }
        }
        if (!ready) pause_a_little();
      }
    }
    if (!ready) {
      switch (channel_.wait_readable(stop_, SILENCE_LIMIT - quiet)) {
        case link::Wait::Stopped: return LinkEnd{true, false, "the server is stopping"};
        case link::Wait::Timeout: continue;
        case link::Wait::Ready: break;
      }
    }
    auto n = channel_.read_some(in_, step);
    if (!n) {
      if (n.error() == "nothing to read") continue;
      return LinkEnd{false, false, n.error()};
    }
    if (*n == 0) return LinkEnd{false, false, "closed by the primary"};
    if (*n == step) {
      step = std::min(step * 2, READ_STEP);
    } else if (*n < step / 4) {
      step = std::max(step / 2, READ_STEP_MIN);
    }
    spin = stream_.streaming() && Clock::now() - *idle_since <= SPIN_IF_WITHIN;
    idle_since.reset();
    auto used = stream_.consume(in_);
    if (!used) return LinkEnd{false, true, used.error()};
    partial += *n;
    if (*used > 0 || partial >= PROGRESS_BYTES) {
      progress_at = Clock::now();
      partial = 0;
    }
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(*used));
    if (in_.capacity() > 4 * READ_STEP && in_.size() < READ_STEP) in_.shrink_to_fit();
    if (streaming_ != nullptr && stream_.streaming()) {
      streaming_->store(true, std::memory_order_release);
    }
    std::uint64_t held = stream_.applied();
    if (log_ != nullptr && stream_.streaming()) {
      auto settled = log_->settle(log_->waits_for_sync());
      if (!settled) {
        // The records past the log's last are applied again when the link comes back.
        if (log_->durable() < position_.current().applied) position_.applied(log_->durable());
        return LinkEnd{false, true, settled.error()};
      }
      // With `everysec` the log's sync is no part of a confirmation.
      if (log_->waits_for_sync()) held = *settled;
    }
    if (stream_.streaming() && (confirmed != held || beats_confirmed != stream_.heartbeats())) {
      confirmed = held;
      beats_confirmed = stream_.heartbeats();
      out_.clear();
      append_confirm(out_, *confirmed);
      if (auto sent = send(out_); !sent) {
        return LinkEnd{sent.error() == "stopped", false, "confirming failed: " + sent.error()};
      }
    }
  }
}

}  // namespace kord::replication
