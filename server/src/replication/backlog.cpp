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

std::size_t stripe_count_for(unsigned threads) {
  return std::bit_ceil(std::max<std::size_t>(4, threads));
}

}  // namespace

Backlog::Backlog(std::size_t max_bytes, std::uint64_t next_seq,
                 std::atomic<std::uint64_t>* counter, std::uint64_t history)
    : max_bytes_(max_bytes),
      history_(history),
      stripes_(new Stripe[stripe_count_for(std::thread::hardware_concurrency())]),
      stripe_count_(stripe_count_for(std::thread::hardware_concurrency())),
      own_counter_(next_seq),
      counter_(counter != nullptr ? counter : &own_counter_),
      oldest_(counter_->load()),
      end_(oldest_),
      published_end_(end_) {}

Backlog::~Backlog() { stop(); }

void Backlog::start() {
  collector_ = std::thread([this] { run_collector(); });
}

void Backlog::stop() {
  {
    std::lock_guard lock(run_mu_);
    stopping_ = true;
  }
  run_cv_.notify_all();
  if (collector_.joinable()) collector_.join();
}

Backlog::Stripe& Backlog::my_stripe() {
  thread_local const std::size_t mine = next_thread_stripe.fetch_add(1, std::memory_order_relaxed);
  return stripes_[mine & (stripe_count_ - 1)];
}

template <typename Encode>
void Backlog::append(Encode&& encode) {
  Stripe& stripe = my_stripe();
  std::lock_guard lock(stripe.mu);
  encode(stripe.buf);
}

void Backlog::put(std::uint64_t seq, std::string_view key, std::string_view value) {
  append([&](std::vector<char>& out) { writelog::append_put(out, seq, key, value); });
}
void Backlog::del(std::uint64_t seq, std::string_view key) {
  append([&](std::vector<char>& out) { writelog::append_del(out, seq, key); });
}
void Backlog::clear(std::uint64_t seq) {
  append([&](std::vector<char>& out) { writelog::append_clear(out, seq); });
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
    taken_.clear();
    for (std::size_t i = 0; i < stripe_count_; ++i) {
      std::lock_guard lock(stripes_[i].mu);
      taken_.insert(taken_.end(), stripes_[i].buf.begin(), stripes_[i].buf.end());
      stripes_[i].buf.clear();
    }
    // Our own encodings: every frame is whole, so the decoder only finds the boundaries.
    std::vector<Ref>& refs = refs_;
    refs.clear();
    for (std::size_t at = 0; at < taken_.size();) {
      auto r = writelog::decode(std::span<const char>(taken_).subspan(at));
      if (r.status != writelog::Decoded::Whole) break;
      refs.push_back({r.record.seq, at, r.size});
      at += r.size;
    }
    std::sort(refs.begin(), refs.end(), [](const Ref& a, const Ref& b) { return a.seq < b.seq; });
    for (const Ref& ref : refs) {
      if (ref.seq == end_) {
        add_ordered(ref.seq, taken_.data() + ref.at, ref.size);
        added = true;
        // Records that waited for this one follow on now.
        for (auto it = early_.begin(); it != early_.end() && it->first == end_;
             it = early_.erase(it)) {
          add_ordered(it->first, it->second.data(), it->second.size());
        }
      } else if (ref.seq > end_) {
        early_.emplace(ref.seq, std::vector<char>(taken_.data() + ref.at,
                                                  taken_.data() + ref.at + ref.size));
      }
    }
    trim();
    if (taken_.capacity() > 4 * CHUNK_BYTES) taken_ = {};
    if (refs_.capacity() > CHUNK_BYTES / 8) refs_ = {};
    if (added) published_end_.store(end_, std::memory_order_seq_cst);
  }
  if (added && sleepers_.load(std::memory_order_seq_cst) > 0) wake_senders();
}

Backlog::Read Backlog::read(std::uint64_t& from, std::vector<char>& out, std::size_t max_bytes) {
  std::lock_guard order(order_mu_);
  if (from < oldest_) return Read::Gone;
  if (from >= end_) return Read::Nothing;
  // The chunk holding `from`: the last one that starts at or below it.
  auto it = std::upper_bound(chunks_.begin(), chunks_.end(), from,
                             [](std::uint64_t s, const Chunk& c) { return s < c.first_seq; });
  --it;
  std::size_t copied = 0;
  for (; it != chunks_.end() && copied < max_bytes; ++it) {
    const std::size_t index = static_cast<std::size_t>(from - it->first_seq);
    const std::size_t at = it->offsets[index];
    // Whole records only, up to the budget (at least one).
    std::size_t last = it->offsets.size();
    std::size_t end_at = it->bytes.size();
    for (std::size_t j = index + 1; j < it->offsets.size(); ++j) {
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
  if (nudged_.load(std::memory_order_acquire) || nudged_.exchange(true)) return;
  if (sleepers_.load(std::memory_order_seq_cst) > 0) wake_senders();
}

void Backlog::run_collector() {
  std::unique_lock lock(run_mu_);
  while (!stopping_) {
    lock.unlock();
    collect_now();
    lock.lock();
    run_cv_.wait_for(lock, std::chrono::milliseconds(1), [this] { return stopping_; });
  }
}

}  // namespace kord::replication
