#pragma once
// InputBuffer: the bytes a connection has received and not yet consumed by a parsed packet.
//
// The front of the readable bytes is always the start of the next packet. Created with 8192
// bytes of room; it doubles whenever a read finds it full, so a large packet arriving in
// pieces is read in ever larger pieces and parsed again from its start only a logarithmic
// number of times per doubling of its size. Consumed bytes are dropped from the front without
// moving the rest; the rest is moved to the front only when the next read needs the room.
//
// Its room counts against the memory limit (memory/gauge.h): the buffer reports its capacity
// to the process's gauge, and does not double when that would take the process past the limit.
//
// Not thread-safe: it belongs to one connection's task.

#include <cstddef>
#include <memory>
#include <span>

#include "memory/buffer.h"

namespace kord::dbnet {

class InputBuffer {
 public:
  static constexpr std::size_t INITIAL_CAPACITY = 8192;
  // Room kept after a large packet is only given back once the buffer is empty again and its
  // room is above this; a connection then holds no more than this between large packets.
  static constexpr std::size_t RETAIN_AT_MOST = 1024 * 1024;

  explicit InputBuffer(std::size_t capacity = INITIAL_CAPACITY);

  std::span<const char> readable() const { return {data_.get() + start_, end_ - start_}; }
  std::size_t size() const { return end_ - start_; }
  bool empty() const { return start_ == end_; }
  std::size_t capacity() const { return capacity_; }

  // Drops the first n readable bytes. Precondition: n <= size().
  void consume(std::size_t n);
  void clear() { start_ = end_ = 0; }

  // The free room for the next read: moves the readable bytes to the front and, when that
  // leaves no room, doubles the capacity; an empty buffer above RETAIN_AT_MOST goes back to its
  // first capacity. Empty only when the buffer is full and doubling it would pass the memory
  // limit (the connection is then to be closed). Invalidates readable().
  std::span<char> prepare();
  // Appends n bytes just written into the span returned by prepare(). Precondition: n fits.
  void commit(std::size_t n);

 private:
  memory::Buffer data_;
  std::size_t initial_capacity_;
  std::size_t capacity_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

}  // namespace kord::dbnet
