// The table's byte image (the data-file layout): u64 LE entry count N, then N entries of
// u64 LE key length, key bytes, u64 LE value length, value bytes.

#include <algorithm>
#include <bit>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "coredb/htable.h"
#include "coredb/processors.h"
#include "coredb/shard.h"
#include "memory/buffer.h"

namespace kord::coredb {

namespace {

constexpr std::size_t COUNT_BYTES = 8;
constexpr std::size_t MIN_ENTRY_BYTES = 16;  // two lengths, empty key and value
constexpr const char* EOF_ERROR = "unexpected end of file";
// Below this many entries a load is quick enough on one thread.
constexpr std::uint64_t PARALLEL_LOAD_MIN = 65536;

void store_le64(char* at, std::uint64_t v) noexcept {
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  std::memcpy(at, &v, sizeof v);
}

std::uint64_t load_le64(const char* at) noexcept {
  std::uint64_t v;
  std::memcpy(&v, at, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

std::size_t entry_bytes(std::string_view k, std::string_view v) noexcept {
  return MIN_ENTRY_BYTES + k.size() + v.size();
}

std::size_t put_entry_at(char* p, std::string_view k, std::string_view v) noexcept {
  store_le64(p, k.size());
  std::memcpy(p + 8, k.data(), k.size());
  p += 8 + k.size();
  store_le64(p, v.size());
  std::memcpy(p + 8, v.data(), v.size());
  return entry_bytes(k, v);
}

// Appends into a buffer sized in advance; grows only if writers added bytes since the size pass.
class ImageWriter {
 public:
  explicit ImageWriter(std::size_t expected) { buf_.resize(expected); }

  void put_entry(std::string_view k, std::string_view v) {
    const std::size_t need = entry_bytes(k, v);
    if (buf_.size() - pos_ < need) buf_.resize(std::max(buf_.size() * 2, pos_ + need));
    pos_ += put_entry_at(buf_.data() + pos_, k, v);
  }

  std::vector<char> finish(std::uint64_t count) && {
    store_le64(buf_.data(), count);
    buf_.resize(pos_);
    return std::move(buf_);
  }

 private:
  std::vector<char> buf_;
  std::size_t pos_ = COUNT_BYTES;
};

// Reads the image front to back; every read checks the bytes left before touching them.
class ImageReader {
 public:
  explicit ImageReader(std::span<const char> bytes)
      : p_(bytes.data()), left_(bytes.size()), size_(bytes.size()) {}

  std::size_t left() const noexcept { return left_; }
  std::size_t offset() const noexcept { return size_ - left_; }

  bool u64(std::uint64_t& out) noexcept {
    if (left_ < 8) return false;
    out = load_le64(p_);
    p_ += 8;
    left_ -= 8;
    return true;
  }

  bool string(std::string_view& out) noexcept {
    std::uint64_t n;
    if (!u64(n) || n > left_) return false;
    out = {p_, static_cast<std::size_t>(n)};
    p_ += n;
    left_ -= static_cast<std::size_t>(n);
    return true;
  }

 private:
  const char* p_;
  std::size_t left_;
  std::size_t size_;
};

}  // namespace

std::optional<std::uint64_t> Coremap::stream_pieces(PieceFn fn, void* ctx) const {
  // Counted as a buffer while it lives; never refused, so that a save at the limit still runs.
  memory::Buffer buffer(0);
  std::uint64_t written = 0;
  for (std::size_t i = 0; i < impl_->count; ++i) {
    Shard& s = impl_->shards[i];
    std::size_t used = 0;
    for (;;) {
      std::size_t need = 0;
      {
        ReadGuard g(s.lock);
        s.table.for_each([&](PairView e) { need += entry_bytes(e.key(), e.value()); });
        if (need <= buffer.size()) {
          // The count is taken under the same lock as the entries, so they always agree.
          char* at = buffer.get();
          s.table.for_each(
              [&](PairView e) { used += put_entry_at(at + used, e.key(), e.value()); });
          written += s.table.size();
          break;
        }
      }
      // Allocating under the lock would keep the shard's writers waiting: room is made outside
      // it, and the shard measured again (writers may have added to it meanwhile).
      buffer = memory::Buffer(0);  // the old room goes before the new is taken
      buffer = memory::Buffer(need + need / 8);
    }
    if (used != 0 && !fn(ctx, std::span<const char>(buffer.get(), used))) {
      return std::nullopt;
    }
  }
  return written;
}

std::vector<char> Coremap::serialize() const {
  std::size_t expected = COUNT_BYTES;
  for (std::size_t i = 0; i < impl_->count; ++i) {
    Shard& s = impl_->shards[i];
    ReadGuard g(s.lock);
    s.table.for_each([&](PairView e) { expected += entry_bytes(e.key(), e.value()); });
  }
  // The count is taken while each shard is written, under the same read lock, so it always
  // matches the entries in the image even when writers change the table in between.
  ImageWriter w(expected);
  std::uint64_t written = 0;
  for (std::size_t i = 0; i < impl_->count; ++i) {
    Shard& s = impl_->shards[i];
    ReadGuard g(s.lock);
    s.table.for_each([&](PairView e) { w.put_entry(e.key(), e.value()); });
    written += s.table.size();
  }
  return std::move(w).finish(written);
}

std::expected<std::shared_ptr<Coremap>, std::string> Coremap::deserialize(
    std::span<const char> bytes) {
  ImageReader r(bytes);
  std::uint64_t n;
  if (!r.u64(n)) return std::unexpected(std::string(EOF_ERROR));
  // Never reserve beyond what the bytes present can hold.
  const std::uint64_t room = std::min(n, r.left() / MIN_ENTRY_BYTES);
  auto table = std::make_shared<Coremap>();
  Impl& impl = *table->impl_;

  // First pass: check the whole image and sort the entries' offsets by shard, in file order
  // (so that within a shard a later duplicate still comes later).
  std::vector<std::vector<std::size_t>> by_shard(impl.count);
  for (auto& v : by_shard) v.reserve(static_cast<std::size_t>(room / impl.count + 1));
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::size_t at = r.offset();
    std::string_view k, v;
    if (!r.string(k) || !r.string(v)) return std::unexpected(std::string(EOF_ERROR));
    const std::uint64_t h = impl.hash(k);
    by_shard[impl.shard_index(h)].push_back(at);
  }

  // Second pass: fill the shards, each by one thread, each laid out for exactly its own
  // entries. A thread reads a shard's entries once into its own scratch list (with their
  // hashes, needed for the layout), then moves them into the table. Nobody else sees the table
  // yet, so no shard lock is taken.
  auto fill = [&](std::size_t first, std::size_t step) {
    std::vector<Pair> pairs;
    std::vector<std::uint64_t> hashes;
    for (std::size_t si = first; si < impl.count; si += step) {
      Shard& s = impl.shards[si];
      for (std::size_t at : by_shard[si]) {
        ImageReader e(bytes.subspan(at));
        std::string_view k, v;
        e.string(k);
        e.string(v);
        pairs.emplace_back(k, v);
        hashes.push_back(impl.hash(k));
      }
      std::vector<std::size_t>().swap(by_shard[si]);
      s.table.size_to_fit(hashes.size(), [&](std::size_t i) { return hashes[i]; });
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        SpentSegment spent;  // a table sized to fit does not grow; freed at once if it did
        auto [entry, inserted] = emplace_hashed(s, hashes[i], pairs[i], spent);
        // A later duplicate replaces the earlier pair, which is dropped.
        if (!inserted) s.table.exchange(entry, std::move(pairs[i]));
      }
      pairs.clear();
      hashes.clear();
    }
  };
  const std::size_t workers =
      n < PARALLEL_LOAD_MIN ? 1 : std::min<std::size_t>(available_processors(), impl.count);
  std::vector<std::thread> threads;
  for (std::size_t w = 1; w < workers; ++w) {
    try {
      threads.emplace_back(fill, w, workers);
    } catch (const std::system_error&) {
      fill(w, workers);  // no thread to be had: do that share here
    }
  }
  fill(0, workers);
  for (auto& t : threads) t.join();
  return table;
}

}  // namespace kord::coredb
