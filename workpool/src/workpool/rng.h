#pragma once
// ThreadRng: a cryptographically strong random generator (the ChaCha20 stream cipher's
// keystream, 20 rounds) with a 256-bit key and a 64-bit stream id taken from the operating
// system (getrandom, falling back to /dev/urandom). If neither source gives bytes, the program
// ends with a message: a predictable seed is never used.
//
// Not thread-safe and not copyable: each thread uses its own generator, reached through
// `thread_rng()`, which seeds it on the thread's first use.

#include <array>
#include <cstddef>
#include <cstdint>

namespace workpool {

// The ChaCha20 block function: 20 rounds over `input` (constants, key, counter, nonce as the
// sixteen little-endian words of the cipher's state), plus the input, into `output`.
void chacha20_block(const std::array<std::uint32_t, 16>& input,
                    std::array<std::uint32_t, 16>& output);

class ThreadRng {
 public:
  // A generator seeded from the operating system.
  ThreadRng();
  // A generator with a fixed key and stream id (for tests that need reproducible output).
  ThreadRng(const std::array<std::uint32_t, 8>& key, std::uint64_t stream);

  ThreadRng(const ThreadRng&) = delete;
  ThreadRng& operator=(const ThreadRng&) = delete;

  std::uint32_t next_u32() {
    if (used_ == block_.size()) refill();
    return block_[used_++];
  }

 private:
  void refill();

  std::array<std::uint32_t, 16> state_{};
  std::array<std::uint32_t, 16> block_{};
  std::size_t used_ = block_.size();
};

// The calling thread's own generator.
ThreadRng& thread_rng();

}  // namespace workpool
