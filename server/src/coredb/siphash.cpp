/*
 * Hashes a byte string under a 128-bit key and draws such keys at random. The hash mixes the key
 * into four state words, absorbs the input in 8-byte blocks plus a closing block, and folds the
 * state into one word. Input and random bytes are both loaded as little-endian, so results do not
 * depend on the host's byte order.
 */
#include "coredb/siphash.h"

#include <sys/random.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <random>

namespace kord::coredb {

namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void absorb(std::uint64_t m) noexcept {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
};

std::uint64_t load_le64(const char* p) noexcept {
  std::uint64_t m;
  // Copying lets p have any alignment.
  std::memcpy(&m, p, sizeof m);
  if constexpr (std::endian::native == std::endian::big) m = std::byteswap(m);
  return m;
}

}  // namespace

std::uint64_t siphash24(const SipKey& key, std::string_view bytes) noexcept {
  SipState s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL,
             key.k0 ^ 0x6c7967656e657261ULL, key.k1 ^ 0x7465646279746573ULL};
  const char* p = bytes.data();
  const std::size_t n = bytes.size();
  // Rounds down to whole blocks: 13 bytes give one loop pass and leave 5 for the last block.
  const char* const end = p + (n & ~std::size_t{7});
  for (; p != end; p += 8) s.absorb(load_le64(p));

  // Last block: the remaining 0..7 bytes, with the length's low byte on top.
  std::uint64_t last = static_cast<std::uint64_t>(n) << 56;
  const std::size_t rest = n & 7;
  for (std::size_t i = 0; i < rest; ++i) {
    // Without the unsigned char cast, a byte of 0x80 or more could sign-extend over the higher
    // bytes.
    last |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  }
  s.absorb(last);

  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

SipKey random_sip_key() {
  unsigned char buf[16];
  std::size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t r = ::getrandom(buf + got, sizeof buf - got, 0);
    if (r > 0) {
      // A short read continues from here; EINTR simply retries.
      got += static_cast<std::size_t>(r);
    } else if (r < 0 && errno != EINTR) {
      break;
    }
  }
  if (got < sizeof buf) {
    std::random_device rd;
    // Refills all 16 bytes, including those already received.
    for (auto& b : buf) b = static_cast<unsigned char>(rd());
  }
  SipKey k;
  k.k0 = load_le64(reinterpret_cast<const char*>(buf));
  k.k1 = load_le64(reinterpret_cast<const char*>(buf + 8));
  return k;
}

}  // namespace kord::coredb
