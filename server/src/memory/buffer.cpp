/*
 * Allocates and frees blocks while keeping the gauge in step with them. The public constructor
 * counts after allocating, within_limit() reserves before allocating, and the destructor takes the
 * same size off again.
 */
#include "memory/buffer.h"

#include <new>

#include "memory/gauge.h"
#include "memory/jemalloc.h"

namespace kord::memory {
namespace {

// The flags for large buffers, or -1 to use operator new.
int large_flags() noexcept {
  // Created once, on first use; later calls must see the same flags, since a block is freed with
  // the flags it was allocated with.
  static const int flags = create_quiet_arena();
  return flags;
}

}  // namespace

Buffer::Buffer(std::size_t bytes) : Buffer(bytes == 0 ? 1 : bytes, Counted{}) {
  add_buffer_bytes(static_cast<std::int64_t>(size_));
}

std::optional<Buffer> Buffer::within_limit(std::size_t bytes) {
  // Adjusted before reserving, so that the bytes reserved equal the size_ the destructor
  // subtracts.
  if (bytes == 0) bytes = 1;
  if (!try_add_buffer_bytes(bytes)) return std::nullopt;
  try {
    return Buffer(bytes, Counted{});
  } catch (...) {
    // No Buffer exists whose destructor could return the reservation.
    add_buffer_bytes(-static_cast<std::int64_t>(bytes));
    throw;
  }
}

// The block alone: the caller has counted it.
Buffer::Buffer(std::size_t bytes, Counted) : size_(bytes) {
  const int flags = size_ >= LARGE ? large_flags() : -1;
  if (flags < 0) {
    data_ = static_cast<char*>(::operator new(size_));
  } else {
    data_ = static_cast<char*>(mallocx(size_, flags));
    if (data_ == nullptr) throw std::bad_alloc();
  }
}

Buffer::~Buffer() {
  // A moved-from buffer holds no block and its count went with the block.
  if (data_ == nullptr) return;
  add_buffer_bytes(-static_cast<std::int64_t>(size_));
  const int flags = size_ >= LARGE ? large_flags() : -1;
  if (flags < 0) {
    ::operator delete(data_);
  } else {
    sdallocx(data_, size_, flags);
  }
}

}  // namespace kord::memory
