#include "resp/output.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>

#include "memory/gauge.h"

namespace kord::resp {
namespace {

// After an answer larger than this has drained, the buffer goes back to its initial size, so
// one huge GET does not pin its memory for the rest of the connection's life.
constexpr std::size_t RETAIN_LIMIT = 64 * ProtocolConnectionExt::INITIAL_CAPACITY;

// The released front of the held answers' list is dropped once it is this long and at least
// half of the list.
constexpr std::size_t COMPACT_AFTER = 64;

}  // namespace

ProtocolConnectionExt::ProtocolConnectionExt()
    : data_(INITIAL_CAPACITY), capacity_(INITIAL_CAPACITY) {}

void ProtocolConnectionExt::set_capacity(memory::Buffer data) {
  capacity_ = data.size();
  data_ = std::move(data);
}

void ProtocolConnectionExt::write_array_length(std::uint64_t n) {
  append('&');
  append_decimal(n);
  append('\n');
}

void ProtocolConnectionExt::write_flat_array_header(std::uint64_t n) {
  append('_');
  append_decimal(n);
  append('\n');
}

void ProtocolConnectionExt::append(std::string_view bytes) {
  if (bytes.size() > capacity_ - size_ && !grow(bytes.size())) return;
  if (!bytes.empty()) std::memcpy(data_.get() + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void ProtocolConnectionExt::append(char byte) {
  if (size_ == capacity_ && !grow(1)) return;
  data_[size_++] = byte;
}

void ProtocolConnectionExt::append_decimal(std::uint64_t n) {
  char digits[20];  // 18446744073709551615 has 20 digits
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  append(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

void ProtocolConnectionExt::consume(std::size_t n) {
  const std::size_t dropped = std::min(n, size_ - start_);
  start_ += dropped;
  drained_ += dropped;
  if (start_ != size_) return;
  start_ = size_ = 0;
  if (capacity_ > RETAIN_LIMIT) {
    set_capacity(memory::Buffer(INITIAL_CAPACITY));
  }
}

void ProtocolConnectionExt::clear() {
  held_.clear();
  held_head_ = 0;
  consume(size_ - start_);
  response_start_ = drained_;
}

void ProtocolConnectionExt::release_first_held(bool settled_well, std::string_view replacement) {
  const Held first = held_[held_head_++];
  if (!settled_well) replace_held(first, replacement);
  if (!holding()) {
    held_.clear();
    held_head_ = 0;
  } else if (held_head_ >= COMPACT_AFTER && held_head_ * 2 >= held_.size()) {
    // A connection that always has something held never empties the list: drop the released
    // part now and then, so the list stays as long as what is held.
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(held_head_));
    held_head_ = 0;
  }
}

void ProtocolConnectionExt::replace_held(const Held& answer, std::string_view replacement) {
  // Nothing held has been sent, so the answer is still whole in the pending bytes.
  const auto begin = static_cast<std::size_t>(answer.begin - drained_);
  const auto end = static_cast<std::size_t>(answer.end - drained_);
  if (end - begin == replacement.size()) {
    // The usual case (a status answer in place of a status answer): nothing moves.
    std::memcpy(data_.get() + start_ + begin, replacement.data(), replacement.size());
    return;
  }
  const std::string_view before = pending();
  std::string rebuilt;
  rebuilt.reserve(before.size() - (end - begin) + replacement.size());
  rebuilt.append(before.substr(0, begin));
  rebuilt.append(replacement);
  rebuilt.append(before.substr(end));
  start_ = size_ = 0;
  append(rebuilt);
  // Everything after the replaced bytes moves by the difference in length.
  const auto moved = [&](std::uint64_t at) {
    return at < answer.end ? at : at - (end - begin) + replacement.size();
  };
  for (std::size_t i = held_head_; i < held_.size(); ++i) {
    held_[i].stop = moved(held_[i].stop);
    held_[i].begin = moved(held_[i].begin);
    held_[i].end = moved(held_[i].end);
  }
  response_start_ = moved(response_start_);
}

// Makes room for `extra` more bytes after the pending ones. Sliding the pending bytes to the
// front is done only when the drained prefix is at least as long as what moves, so the copying
// stays proportional to what was drained; otherwise the buffer at least doubles.
bool ProtocolConnectionExt::grow(std::size_t extra) {
  const std::size_t pending = size_ - start_;
  if (start_ >= pending && extra <= capacity_ - pending) {
    std::memmove(data_.get(), data_.get() + start_, pending);
  } else {
    const std::size_t capacity = std::max(capacity_ * 2, pending + extra);
    // The old and the new block live side by side while the bytes are copied.
    auto larger = over_memory_ ? std::nullopt : memory::Buffer::within_limit(capacity);
    if (!larger) {
      over_memory_ = true;
      return false;
    }
    std::memcpy(larger->get(), data_.get() + start_, pending);
    set_capacity(std::move(*larger));
  }
  start_ = 0;
  size_ = pending;
  return true;
}

}  // namespace kord::resp
