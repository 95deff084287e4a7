/*
 * Turns records that many threads append in any order into one gapless run of numbers that readers
 * copy out in batches. Writers encode frames into a per-thread stripe; collect_now swaps the
 * stripes out, places the frames by number and moves those that continue the run into chunks,
 * keeping the ones past a gap in early_. read serves from the chunks under order_mu_, which also
 * guards end_ and oldest_, the bounds of what is readable. Where both locks are needed, order_mu_
 * is taken before a stripe's.
 */
#include "replication/backlog.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>

#include "writelog/record.h"

namespace kord::replication {
namespace {

constexpr std::size_t CHUNK_BYTES = std::size_t{1} << 20;

std::atomic<std::size_t> next_thread_stripe{0};

// A power of two, so that my_stripe can pick with a mask: 12 threads give 16 stripes.
// hardware_concurrency may report 0, which the floor of 4 absorbs.
std::size_t stripe_count_for(unsigned threads) {
  return std::bit_ceil(std::max<std::size_t>(4, threads));
}

}  // namespace

// Members are initialized in the order the class declares them: counter_ takes only the address of
// own_counter_, and oldest_ loads through it once own_counter_ holds next_seq. With a given
// counter, the run starts at that counter's value instead.
Backlog::Backlog(std::size_t max_bytes, std::uint64_t next_seq,
                 std::atomic<std::uint64_t>* counter, std::uint64_t history)
    : max_bytes_(max_bytes),
      history_(history),
      stripes_(new Stripe[stripe_count_for(std::thread::hardware_concurrency())]),
      stripe_count_(stripe_count_for(std::thread::hardware_concurrency())),
      counter_(counter != nullptr ? counter : &own_counter_),
      own_counter_(next_seq),
      oldest_(counter_->load()),
      end_(oldest_),
      published_end_(end_) {
  taken_.resize(stripe_count_);
}

Backlog::~Backlog() { stop(); }

void Backlog::start() {
  collector_ = std::thread([this] { run_collector(); });
}

// The flag is set under run_mu_, so the collector cannot miss it between its check and its wait. A
// second call finds nothing to join, so the destructor may follow an explicit stop().
void Backlog::stop() {
  {
    std::lock_guard lock(run_mu_);
    stopping_ = true;
  }
  run_cv_.notify_all();
  if (collector_.joinable()) collector_.join();
}

Backlog::Stripe& Backlog::my_stripe() {
  // Drawn once per thread and used for every Backlog in the process; with 16 stripes, threads 0
  // and 16 share stripe 0.
  thread_local const std::size_t mine = next_thread_stripe.fetch_add(1, std::memory_order_relaxed);
  return stripes_[mine & (stripe_count_ - 1)];
}

template <typename Encode>
void Backlog::append(std::uint64_t seq, Encode&& encode) {
  Stripe& stripe = my_stripe();
  std::lock_guard lock(stripe.mu);
  const std::size_t at = stripe.buf.size();
  encode(stripe.buf);
  // Frame and ref go in under one hold of the lock, so collect_now takes both or neither. A
  // 30-byte frame after 40 bytes gets at 40 and size 30.
  stripe.refs.push_back(Ref{seq, static_cast<std::uint32_t>(&stripe - stripes_.get()),
                            static_cast<std::uint32_t>(stripe.buf.size() - at), at});
}

void Backlog::put(std::uint64_t seq, std::string_view key, std::string_view value) {
  append(seq, [&](std::vector<char>& out) { writelog::append_put(out, seq, key, value); });
}
void Backlog::del(std::uint64_t seq, std::string_view key) {
  append(seq, [&](std::vector<char>& out) { writelog::append_del(out, seq, key); });
}
void Backlog::clear(std::uint64_t seq) {
  append(seq, [&](std::vector<char>& out) { writelog::append_clear(out, seq); });
}

void Backlog::release(std::span<const char> records, bool synced) {
  Stripe& stripe = my_stripe();
  std::lock_guard lock(stripe.mu);
  for (std::size_t at = 0; at < records.size();) {
    auto r = writelog::decode(records.subspan(at));
    if (r.status != writelog::Decoded::Whole) break;  // the log's own encodings: never
    if (r.record.kind != writelog::Kind::Synced) {
      const std::size_t start = stripe.buf.size();
      if (synced) {
        stripe.buf.insert(stripe.buf.end(), records.begin() + static_cast<std::ptrdiff_t>(at),
                          records.begin() + static_cast<std::ptrdiff_t>(at + r.size));
      } else {
        writelog::append_void(stripe.buf, r.record.seq);
      }
      stripe.refs.push_back(Ref{r.record.seq, static_cast<std::uint32_t>(&stripe - stripes_.get()),
                                static_cast<std::uint32_t>(stripe.buf.size() - start), start});
    }
    at += r.size;
  }
}

void Backlog::add_ordered(std::uint64_t seq, const char* frame, std::size_t size) {
  if (chunks_.empty() || chunks_.back().bytes.size() >= CHUNK_BYTES) {
    chunks_.push_back(Chunk{seq, {}, {}});
    chunks_.back().bytes.reserve(std::max(CHUNK_BYTES, size));
  }
  Chunk& c = chunks_.back();
  c.offsets.push_back(static_cast<std::uint32_t>(c.bytes.size()));
  c.bytes.insert(c.bytes.end(), frame, frame + size);
  held_bytes_ += size;
  // Callers pass only seq == end_, so a chunk's numbers have no holes and read can index offsets
  // by number minus first_seq.
  end_ = seq + 1;
}

void Backlog::trim() {
  // The newest chunk stays: a single write larger than the whole backlog is still streamed.
  while (held_bytes_ > max_bytes_ && chunks_.size() > 1) {
    held_bytes_ -= chunks_.front().bytes.size();
    chunks_.pop_front();
    oldest_ = chunks_.front().first_seq;
  }
}

void Backlog::collect_now() {
  bool added = false;
  {
    std::lock_guard order(order_mu_);
    // Each stripe's bytes are swapped out, not copied: the writer gets back the buffer that was
    // taken last time, emptied, with its room.
    refs_.clear();
    for (std::size_t i = 0; i < stripe_count_; ++i) {
      taken_[i].clear();
      std::lock_guard lock(stripes_[i].mu);
      taken_[i].swap(stripes_[i].buf);
      refs_.insert(refs_.end(), stripes_[i].refs.begin(), stripes_[i].refs.end());
      stripes_[i].refs.clear();
    }
    // The numbers taken are end_ and the ones just above it, less those still on their way
    // from a writer: each frame goes to its place, and the places are read in order.
    std::uint64_t top = end_;
    for (const Ref& ref : refs_) top = std::max(top, ref.seq + 1);
    // With end_ at 5 and frames 7 and 5 taken, top is 8 and there are three places: 5, empty, 7.
    // If early_ is empty, the pass below adds 5, moves end_ to 6 and copies 7 into early_.
    placed_.assign(static_cast<std::size_t>(top - end_), nullptr);
    for (const Ref& ref : refs_) {
      if (ref.seq >= end_) placed_[static_cast<std::size_t>(ref.seq - end_)] = &ref;
    }
    for (std::size_t i = 0; i < placed_.size(); ++i) {
      const Ref* ref = placed_[i];
      if (ref == nullptr) continue;
      const char* frame = taken_[ref->stripe].data() + ref->at;
      if (ref->seq == end_) {
        add_ordered(ref->seq, frame, ref->size);
        added = true;
        // Records that waited for this one follow on now.
        for (auto it = early_.begin(); it != early_.end() && it->first == end_;
             it = early_.erase(it)) {
          add_ordered(it->first, it->second.data(), it->second.size());
        }
      } else {
        // Past a gap: kept until the records below it come.
        early_.emplace(ref->seq, std::vector<char>(frame, frame + ref->size));
      }
    }
    trim();
    for (auto& bytes : taken_) {
      if (bytes.capacity() > 4 * CHUNK_BYTES) bytes = {};
    }
    if (refs_.capacity() > CHUNK_BYTES / 8) refs_ = {};
    if (placed_.capacity() > CHUNK_BYTES / 8) placed_ = {};
    if (added) published_end_.store(end_, std::memory_order_seq_cst);
  }
  // Done after order_mu_ is released, so the eventfd writes hold up no reader.
  if (added && sleepers_.load(std::memory_order_seq_cst) > 0) wake_senders();
}

Backlog::Read Backlog::read(std::uint64_t& from, std::vector<char>& out, std::size_t max_bytes) {
  std::lock_guard order(order_mu_);
  if (from < oldest_) return Read::Gone;
  if (from >= end_) return Read::Nothing;
  // The chunk holding `from`: the last one that starts at or below it.
  auto it = std::upper_bound(chunks_.begin(), chunks_.end(), from,
                             [](std::uint64_t s, const Chunk& c) { return s < c.first_seq; });
  // Cannot step before the first chunk: from is at least oldest_, where the front chunk starts,
  // and below end_, so a chunk exists.
  --it;
  std::size_t copied = 0;
  for (; it != chunks_.end() && copied < max_bytes; ++it) {
    const std::size_t index = static_cast<std::size_t>(from - it->first_seq);
    const std::size_t at = it->offsets[index];
    // Whole records only, up to the budget (at least one).
    std::size_t last = it->offsets.size();
    std::size_t end_at = it->bytes.size();
    for (std::size_t j = index + 1; j < it->offsets.size(); ++j) {
      // The record that reaches the budget is still included: with 10-byte records and 25 bytes
      // left, the scan stops at offset 30 and three records are copied.
      if (it->offsets[j] - at >= max_bytes - copied) {
        last = j;
        end_at = it->offsets[j];
        break;
      }
    }
    out.insert(out.end(), it->bytes.begin() + static_cast<std::ptrdiff_t>(at),
               it->bytes.begin() + static_cast<std::ptrdiff_t>(end_at));
    copied += end_at - at;
    from = it->first_seq + last;
  }
  return Read::Copied;
}

TermLine Backlog::term_line() const {
  std::lock_guard lock(line_mu_);
  return line_;
}

void Backlog::restart(std::uint64_t next_seq, std::uint64_t history, TermLine line) {
  {
    std::lock_guard order(order_mu_);
    for (std::size_t i = 0; i < stripe_count_; ++i) {
      std::lock_guard lock(stripes_[i].mu);
      stripes_[i].buf.clear();
    }
    chunks_.clear();
    // These carry numbers of the old line; left here, they would be added as soon as end_ reached
    // those numbers.
    early_.clear();
    held_bytes_ = 0;
    counter_->store(next_seq, std::memory_order_release);
    oldest_ = end_ = next_seq;
    history_.store(history, std::memory_order_release);
  }
  std::lock_guard lock(line_mu_);
  line_ = line;
}

bool Backlog::holds(std::uint64_t from) {
  std::lock_guard order(order_mu_);
  return from >= oldest_;
}

std::uint64_t Backlog::readable_end() {
  std::lock_guard order(order_mu_);
  return end_;
}

void Backlog::subscribe(int eventfd) {
  std::lock_guard lock(subs_mu_);
  subscribers_.push_back(eventfd);
}

// wake_senders writes under the same lock, so once this returns the backlog writes no more to that
// eventfd and its owner can close it.
void Backlog::unsubscribe(int eventfd) {
  std::lock_guard lock(subs_mu_);
  std::erase(subscribers_, eventfd);
}

void Backlog::wake_senders() {
  std::lock_guard lock(subs_mu_);
  const std::uint64_t one = 1;
  for (int fd : subscribers_) {
    // A full counter already means "wake up"; nothing to do about a failure.
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  }
}

void Backlog::nudge() {
  // Only the call that turns the flag on goes on to wake; the load first spares repeated nudges a
  // write to the shared flag. The exchange must precede the sleepers_ check, since a sender counts
  // itself before it looks at the flag.
  if (nudged_.load(std::memory_order_acquire) || nudged_.exchange(true)) return;
  if (sleepers_.load(std::memory_order_seq_cst) > 0) wake_senders();
}

void Backlog::run_collector() {
  std::unique_lock lock(run_mu_);
  while (!stopping_) {
    // run_mu_ is free during a round, so stop() can set its flag meanwhile. No last round follows
    // the flag: records appended after the final one stay in the stripes.
    lock.unlock();
    collect_now();
    lock.lock();
    run_cv_.wait_for(lock, std::chrono::milliseconds(1), [this] { return stopping_; });
  }
}

}  // namespace kord::replication
