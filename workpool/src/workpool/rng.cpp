/*
 * Turns the ChaCha20 block function into a stream of 32-bit words, one generator per thread. A
 * constructor lays out `state_` as four constants, eight key words, a two-word block counter
 * starting at zero and two stream words. `next_u32` then hands out `block_` word by word, and
 * `refill` replaces it once it is used up.
 */
#include "workpool/rng.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "workpool/fatal.h"

namespace workpool {

namespace {

// `n` must be 1 to 31: at 0 the right shift would be by 32, which is undefined.
constexpr std::uint32_t rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

inline void quarter_round(std::array<std::uint32_t, 16>& x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = rotl(x[b] ^ x[c], 7);
}

// "expand 32-byte k" as four little-endian words.
constexpr std::array<std::uint32_t, 4> SIGMA = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

// End of file counts as failure too, so true means all `len` bytes were written.
bool read_all(int fd, unsigned char* out, std::size_t len) {
  while (len > 0) {
    ssize_t n = ::read(fd, out, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

// Fills `out` from the kernel's generator; ends the program if no source works.
void os_random(unsigned char* out, std::size_t len) {
  std::size_t got = 0;
  while (got < len) {
    ssize_t n = ::getrandom(out + got, len - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == len) return;
  // Bytes already received are kept; only the remaining `len - got` come from the device.
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  bool ok = fd >= 0 && read_all(fd, out + got, len - got);
  if (fd >= 0) ::close(fd);
  if (!ok) fatal("Runtime panic: The operating system gave no random bytes for seeding");
}

}  // namespace

// `input` and `output` must be different arrays, or the final addition would double the mixed
// words instead of adding the original ones.
void chacha20_block(const std::array<std::uint32_t, 16>& input,
                    std::array<std::uint32_t, 16>& output) {
  output = input;
  for (int i = 0; i < 10; ++i) {
    quarter_round(output, 0, 4, 8, 12);
    quarter_round(output, 1, 5, 9, 13);
    quarter_round(output, 2, 6, 10, 14);
    quarter_round(output, 3, 7, 11, 15);
    // The four calls above mix the columns and these four the diagonals, so ten passes make twenty
    // rounds.
    quarter_round(output, 0, 5, 10, 15);
    quarter_round(output, 1, 6, 11, 12);
    quarter_round(output, 2, 7, 8, 13);
    quarter_round(output, 3, 4, 9, 14);
  }
  for (std::size_t i = 0; i < 16; ++i) output[i] += input[i];
}

ThreadRng::ThreadRng() {
  std::array<std::uint32_t, 10> seed{};  // eight key words, two stream-id words
  unsigned char bytes[sizeof(seed)];
  os_random(bytes, sizeof(bytes));
  std::memcpy(seed.data(), bytes, sizeof(bytes));
  std::memset(bytes, 0, sizeof(bytes));
  std::copy(SIGMA.begin(), SIGMA.end(), state_.begin());
  std::copy(seed.begin(), seed.begin() + 8, state_.begin() + 4);
  state_[14] = seed[8];
  state_[15] = seed[9];
}

ThreadRng::ThreadRng(const std::array<std::uint32_t, 8>& key, std::uint64_t stream) {
  std::copy(SIGMA.begin(), SIGMA.end(), state_.begin());
  std::copy(key.begin(), key.end(), state_.begin() + 4);
  state_[14] = static_cast<std::uint32_t>(stream);
  state_[15] = static_cast<std::uint32_t>(stream >> 32);
}

// The counter moves on after the block is made, so the first block uses counter 0.
void ThreadRng::refill() {
  chacha20_block(state_, block_);
  // Words 12 and 13 are a 64-bit block counter: 2^70 bytes before it could wrap.
  if (++state_[12] == 0) ++state_[13];
  used_ = 0;
}

ThreadRng& thread_rng() {
  thread_local ThreadRng rng;
  return rng;
}

}  // namespace workpool
