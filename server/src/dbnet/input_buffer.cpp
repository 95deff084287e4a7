/*
 * Keeps received bytes in one block as the range [start_, end_): prepare() hands out the room
 * behind it, commit() extends it over what was written, consume() advances its front. A count out
 * of range aborts the process.
 */
#include "dbnet/input_buffer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "memory/gauge.h"

namespace kord::dbnet {
namespace {

[[noreturn]] void refuse(const char* what) {
  std::fprintf(stderr, "InputBuffer: %s\n", what);
  std::abort();
}

}  // namespace

// A capacity of 0 becomes 1, since doubling 0 would never make room.
InputBuffer::InputBuffer(std::size_t capacity)
    : data_(capacity == 0 ? 1 : capacity),
      initial_capacity_(capacity == 0 ? 1 : capacity),
      capacity_(initial_capacity_) {}

void InputBuffer::consume(std::size_t n) {
  if (n > size()) refuse("consume past the readable bytes");
  start_ += n;
  if (start_ == end_) start_ = end_ = 0;
}

std::span<char> InputBuffer::prepare() {
  if (start_ == end_ && capacity_ > RETAIN_AT_MOST && capacity_ > initial_capacity_) {
    data_ = memory::Buffer(initial_capacity_);
    capacity_ = initial_capacity_;
    start_ = end_ = 0;
  }
  if (start_ > 0) {
    std::memmove(data_.get(), data_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  // start_ is 0 by now, so this means full of unread bytes: 8192 of 8192 grows to 16384.
  if (end_ == capacity_) {
    std::size_t grown = capacity_ * 2;
    // The old and the new block live side by side while the bytes are copied.
    auto bigger = memory::Buffer::within_limit(grown);
    if (!bigger) return {};
    std::memcpy(bigger->get(), data_.get(), end_);
    data_ = std::move(*bigger);
    capacity_ = grown;
  }
  return {data_.get() + end_, capacity_ - end_};
}

void InputBuffer::commit(std::size_t n) {
  // Unlike end_ + n, this difference cannot wrap, because end_ never exceeds capacity_.
  if (n > capacity_ - end_) refuse("commit past the prepared room");
  end_ += n;
}

}  // namespace kord::dbnet
