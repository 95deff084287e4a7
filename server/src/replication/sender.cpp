#include "replication/sender.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "coredb/spin_rw_lock.h"
#include "logging/log.h"
#include "replication/link.h"
#include "replication/segment_source.h"
#include "replication/stats.h"
#include "writelog/writelog.h"

namespace kord::replication {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr auto HELLO_TIMEOUT = milliseconds(5000);
constexpr auto SEND_TIMEOUT = milliseconds(30000);
constexpr auto HEARTBEAT_EVERY = milliseconds(200);
constexpr auto SETTLE_TIMEOUT = milliseconds(10000);
constexpr std::size_t READ_BATCH = std::size_t{256} << 10;
constexpr std::size_t CHUNK_TARGET = std::size_t{1} << 20;
// A resume from the write log's segments waits this long between reads that find nothing new,
// and gives up after this long without progress.
constexpr auto SEGMENT_RETRY = milliseconds(5);
constexpr auto SEGMENT_STALL_LIMIT = milliseconds(3000);

// How long a sender whose primary's writes wait for replicas keeps polling after it sent
// records or took a confirmation, before it sleeps. Such writes come in rounds: a confirmation
// releases answers, the clients send their next writes, and their records follow some tens of
// microseconds later. A thread that sleeps in between is woken 50 to 100 microseconds after it
// is signalled here, on each leg of the round (records out, confirmation in); one that polls
// is not, and the writers need no system call to wake it.
constexpr auto SPIN = std::chrono::microseconds(50);

// A short pause between two polls of the spin (a hint to the core, no system call).
void pause_a_little() {
  for (int i = 0; i < 16; ++i) coredb::cpu_relax();
}

spdlog::logger& log() {
  static spdlog::logger& logger = logging::get("kord::replication");
  return logger;
}

Ending dropped(std::string cause) { return Ending{true, std::move(cause)}; }

void note_gap(std::atomic<std::uint64_t>& gap, std::uint64_t missing) {
  std::uint64_t seen = gap.load(std::memory_order_relaxed);
  while (seen < missing && !gap.compare_exchange_weak(seen, missing)) {
  }
}

// Why a frame from the replica is refused.
std::string refusal(Decoded status) {
  return status == Decoded::Damaged ? "a damaged or oversized frame" : "a torn frame";
}

}  // namespace

SenderSession::SenderSession(const coredb::CoreDB& db, Backlog& backlog, SyncTracker* tracker,
                             link::Channel& channel, int stop, std::string peer,
                             std::atomic<std::uint64_t>& segment_gap)
    : db_(db),
      backlog_(backlog),
      tracker_(tracker),
      channel_(channel),
      stop_(stop),
      peer_(std::move(peer)),
      segment_gap_(segment_gap) {}

Ending SenderSession::run() {
  auto from = greet();
  if (!from) return from.error();
  if (from_segments_) {
    if (auto e = catch_up_from_segments(*from)) return *e;
  }
  return stream(*from);
}

std::optional<Ending> SenderSession::catch_up_from_segments(std::uint64_t& from) {
  SegmentSource source;
  const std::uint64_t first = from;
  auto progress_at = Clock::now();
  // Until the backlog holds the next record: from there on it streams, with no gap (`from` is
  // the next record the replica needs) and no record twice (the segments gave only those below).
  while (!backlog_.holds(from)) {
    records_.clear();
    switch (source.read(from, records_, READ_BATCH)) {
      case SegmentSource::Read::Gone:
        note_gap(segment_gap_, from);
        return dropped("the write log's segments no longer hold record " + std::to_string(from) +
                       "; it must take a full copy");
      case SegmentSource::Read::Copied:
        out_.clear();
        append_records(out_, term_, records_);
        if (auto e = send(out_)) return e;
        // Its confirmations are read as they come, or its sends would stall.
        if (auto e = take_confirmations()) return e;
        progress_at = Clock::now();
        continue;
      case SegmentSource::Read::Nothing:
        break;
    }
    // Not on disk yet (a record waits for the log's next write, a millisecond at most), or
    // never: a record the log gave up.
    if (Clock::now() - progress_at > SEGMENT_STALL_LIMIT) {
      note_gap(segment_gap_, from);
      return dropped("the write log's segments do not hold record " + std::to_string(from) +
                     "; it must take a full copy");
    }
    switch (channel_.wait_readable(stop_, SEGMENT_RETRY)) {
      case link::Wait::Stopped: return Ending{false, "the server is stopping"};
      case link::Wait::Ready:
        if (auto e = take_confirmations()) return e;
        break;
      case link::Wait::Timeout:
        break;
    }
  }
  log().info("Replica at {} took records {} to {} from the write log's segments; the backlog "
             "streams on",
             peer_, first, from - 1);
  return std::nullopt;
}

std::expected<std::uint64_t, Ending> SenderSession::greet() {
  const auto deadline = Clock::now() + HELLO_TIMEOUT;
  for (;;) {
    auto r = decode(in_, REPLICA_MESSAGE_MAX);
    if (r.status == Decoded::Damaged) return std::unexpected(dropped(refusal(r.status)));
    if (r.status == Decoded::Whole) {
      auto hello = hello_of(r.message);
      if (!hello) return std::unexpected(dropped("a first message that is not a hello"));
      in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(r.size));
      const TermLine line = backlog_.term_line();
      term_ = line.term;
      // Only a log that numbers this run's writes has segments of this history.
      const writelog::WriteLog* wlog = db_.writelog();
      const bool segments = wlog != nullptr && wlog->logging();
      const auto plan = plan_resume(
          *hello, backlog_.history(), backlog_.next_seq(), line,
          [&](std::uint64_t n) { return backlog_.holds(n); },
          [&](std::uint64_t n) {
            return segments && n > segment_gap_.load(std::memory_order_relaxed) &&
                   SegmentSource::covers(n);
          });
      if (plan.source == ResumeSource::FullCopy) {
        if (hello->history != 0) log().info("Replica at {} cannot resume: {}", peer_, plan.why);
        // Records this primary cannot vouch for: the replica's own table must be replaced.
        const bool same_line = hello->history == backlog_.history();
        return full_copy(same_line ? agreed_with(line, *hello) : std::nullopt);
      }
      out_.clear();
      append_resume(out_, Start{term_, backlog_.history(), plan.next});
      if (auto e = send(out_)) return std::unexpected(*e);
      from_segments_ = plan.source == ResumeSource::Segments;
      log().info("Replica at {} resumes from record {} from {}", peer_, plan.next,
                 from_segments_ ? "the write log's segments" : "the backlog");
      return plan.next;
    }
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::unexpected(dropped("no hello within 5 s"));
    switch (channel_.wait_readable(stop_, left)) {
      case link::Wait::Stopped: return std::unexpected(Ending{false, "the server is stopping"});
      case link::Wait::Timeout: return std::unexpected(dropped("no hello within 5 s"));
      case link::Wait::Ready: break;
    }
    auto n = channel_.read_some(in_, 64);
    if (!n && n.error() == "nothing to read") continue;  // a TLS record not yet whole
    if (!n) return std::unexpected(Ending{false, n.error()});
    if (*n == 0) return std::unexpected(Ending{false, "closed by the replica"});
  }
}

std::expected<std::uint64_t, Ending> SenderSession::full_copy(
    std::optional<std::uint64_t> agreed) {
  const auto started = Clock::now();
  const coredb::Coremap& table = db_.table();
  // With answers held for the log's sync, the image may hold writes that are taken back later.
  writelog::WriteLog* wlog = db_.writelog();
  const bool settling = wlog != nullptr && wlog->waits_for_sync();
  const std::uint64_t take_backs = settling ? wlog->take_backs() : 0;
  // Noted before the image is read: every change below it is in the image.
  const std::uint64_t image_seq = backlog_.next_seq();
  out_.clear();
  if (agreed) {
    append_full_copy(out_, Start{term_, backlog_.history(), image_seq}, *agreed);
  } else {
    append_full_copy(out_, Start{term_, backlog_.history(), image_seq});
  }
  if (auto e = send(out_)) return std::unexpected(*e);
  std::uint64_t entries = 0, bytes = 0;
  out_.clear();
  std::size_t chunk_at = open_chunk(out_);
  for (std::size_t shard = 0; shard < table.shard_count(); ++shard) {
    table.for_each_in_shard(shard, [&](const coredb::Data& key, const coredb::Data& value) {
      add_entry(out_, key.view(), value.view());
      ++entries;
    });
    if (out_.size() - chunk_at < CHUNK_TARGET && shard + 1 < table.shard_count()) continue;
    close_chunk(out_, chunk_at);
    bytes += out_.size();
    if (auto e = send(out_)) return std::unexpected(*e);
    out_.clear();
    chunk_at = open_chunk(out_);
    // Confirmations are not expected yet, but a replica that closes is noticed here.
  }
  const std::uint64_t image_end = backlog_.next_seq();
  if (settling) {
    if (auto e = wait_settled(image_end, take_backs)) return std::unexpected(*e);
  }
  stats().full_syncs.fetch_add(1, std::memory_order_relaxed);
  out_.clear();
  append_copy_end(out_, CopyEnd{entries, image_end});
  if (auto e = send(out_)) return std::unexpected(*e);
  log().info("Full copy sent to the replica at {}: {} keys, {} bytes in {:.1f} ms, records follow "
             "from {}",
             peer_, entries, bytes,
             std::chrono::duration<double, std::milli>(Clock::now() - started).count(), image_seq);
  return image_seq;
}

std::optional<Ending> SenderSession::wait_settled(std::uint64_t image_end,
                                                  std::uint64_t take_backs) {
  // Every record reaches the backlog once its round settled, so the whole image has settled
  // when the backlog reads up to its end; a take-back meanwhile may have undone a write that
  // the image holds, and the replica could not tell.
  const auto deadline = Clock::now() + SETTLE_TIMEOUT;
  while (backlog_.readable_end() < image_end) {
    if (Clock::now() >= deadline) {
      return Ending{false, "the writes of the full copy were not synced within 10 s"};
    }
    if (link::wait_readable(stop_, stop_, milliseconds(1)) == link::Wait::Stopped) {
      return Ending{false, "the server is stopping"};
    }
  }
  if (db_.writelog()->take_backs() != take_backs) {
    return Ending{false,
                  "writes were taken back while the full copy was read; the replica takes "
                  "another one"};
  }
  return std::nullopt;
}

std::optional<Ending> SenderSession::send(std::span<const char> bytes) {
  auto sent = channel_.send_all(bytes, SEND_TIMEOUT, stop_);
  if (sent) return std::nullopt;
  if (sent.error() == "stopped") return Ending{false, "the server is stopping"};
  return dropped("sending failed: " + sent.error());
}

std::optional<Ending> SenderSession::take_confirmations(bool* took) {
  auto n = channel_.read_some(in_, 4096);
  if (!n) {
    if (n.error() == "nothing to read") return std::nullopt;
    return Ending{false, n.error()};
  }
  if (*n == 0) return Ending{false, "closed by the replica"};
  if (took != nullptr) *took = true;
  std::size_t at = 0;
  for (;;) {
    auto r = decode(std::span<const char>(in_).subspan(at), REPLICA_MESSAGE_MAX);
    if (r.status == Decoded::Truncated) break;
    if (r.status == Decoded::Damaged) return dropped(refusal(r.status));
    auto position = confirm_of(r.message);
    if (!position) return dropped("a message that is not a confirmation");
    confirmed_ = std::max(confirmed_, *position);
    confirmed_at_ = Clock::now();
    if (tracker_ != nullptr && tracked_) tracker_->confirm(tracker_id_, *position, confirmed_at_);
    at += r.size;
  }
  in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(at));
  return std::nullopt;
}

std::optional<Ending> SenderSession::spin(std::uint64_t from, Clock::time_point until) {
  // However long confirmations keep it going, the loop's own waits (and their stop) come soon.
  const auto cap = Clock::now() + SPIN * 20;
  for (int round = 0;; ++round) {
    if (backlog_.has_work(from)) return std::nullopt;
    // The socket is asked less often than the backlog: each ask is a system call.
    if (round % 4 == 0) {
      bool took = false;
      if (auto e = take_confirmations(&took)) return e;
      // The released answers bring the next writes: worth polling for a while longer.
      if (took) until = std::min(cap, Clock::now() + SPIN);
      if (Clock::now() >= until) return std::nullopt;
    }
    pause_a_little();
  }
}

Ending SenderSession::stream(std::uint64_t from) {
  auto wake = link::make_eventfd();
  if (!wake) return Ending{false, "no eventfd: " + wake.error()};
  backlog_.subscribe(wake->get());
  struct Unsubscribe {
    Backlog& b;
    int fd;
    ~Unsubscribe() { b.unsubscribe(fd); }
  } unsubscribe{backlog_, wake->get()};

  struct Leave {
    SyncTracker* tracker;
    SyncTracker::ReplicaId id;
    ~Leave() {
      if (tracker != nullptr) tracker->leave(id);
    }
  } leave{tracker_, tracker_ != nullptr ? tracker_->join() : 0};
  tracker_id_ = leave.id;
  tracked_ = true;
  // A confirmation read before streaming began (while the copy's end waited, say) counts too:
  // a replica confirms a position once, and may say nothing more until records come.
  if (tracker_ != nullptr && confirmed_ > 0) {
    tracker_->confirm(tracker_id_, confirmed_, confirmed_at_);
  }
  // With writes waiting for replicas, a replica's heartbeat confirmations keep it counted: at
  // least three of them fit in the timeout.
  const auto beat_every =
      tracker_ == nullptr
          ? HEARTBEAT_EVERY
          : std::clamp(tracker_->timeout() / 3, milliseconds(5), HEARTBEAT_EVERY);

  auto last_beat = Clock::now() - beat_every;
  // Until when the sender polls instead of sleeping (see SPIN); only while writes wait.
  auto spin_until = Clock::time_point::min();
  for (;;) {
    // A write that waits for replicas had the senders woken: its record goes out now. (Asked of
    // every sender: a nudge left standing would keep the others from sleeping.)
    backlog_.collect_if_nudged();
    records_.clear();
    const std::uint64_t wanted = from;
    switch (backlog_.read(from, records_, READ_BATCH)) {
      case Backlog::Read::Gone:
        return dropped("it fell behind the backlog (it needs record " + std::to_string(wanted) +
                       ", which is no longer held); it must take a full copy");
      case Backlog::Read::Copied:
        out_.clear();
        append_records(out_, term_, records_);
        if (auto e = send(out_)) return *e;
        // Confirmations are taken between batches too, so that a steady stream does not
        // delay them (the read does not wait).
        if (tracker_ != nullptr) {
          if (auto e = take_confirmations()) return *e;
          spin_until = Clock::now() + SPIN;
        }
        continue;  // more may be readable already
      case Backlog::Read::Nothing:
        break;
    }
    if (Clock::now() - last_beat >= beat_every) {
      out_.clear();
      append_heartbeat(out_, Heartbeat{term_, backlog_.next_seq() - 1});
      if (auto e = send(out_)) return *e;
      last_beat = Clock::now();
    }
    if (Clock::now() < spin_until) {
      if (auto e = spin(from, spin_until)) return *e;
      spin_until = Clock::time_point::min();
      continue;
    }
    if (!backlog_.sleep_begin(from)) continue;
    bool woken = false;
    const auto waited = channel_.wait_readable(stop_, beat_every, wake->get(), &woken);
    backlog_.sleep_end();
    switch (waited) {
      case link::Wait::Stopped: return Ending{false, "the server is stopping"};
      case link::Wait::Ready: {
        bool took = false;
        if (auto e = take_confirmations(&took)) return *e;
        if (took && tracker_ != nullptr) spin_until = Clock::now() + SPIN;
        break;
      }
      case link::Wait::Timeout:
        break;
    }
    if (woken) {
      std::uint64_t count;
      [[maybe_unused]] auto n = ::read(wake->get(), &count, sizeof count);
    }
  }
}

}  // namespace kord::replication
