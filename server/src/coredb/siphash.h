#pragma once
// SipHash-2-4: a keyed 64-bit hash (two compression rounds per 8-byte block, four final rounds).
// The table keys it with 128 random bits so that an outside party cannot pick keys that
// collide or land in one shard. Pure functions; safe from any thread.

#include <cstdint>
#include <string_view>

namespace kord::coredb {

struct SipKey {
  std::uint64_t k0 = 0;  // key bytes 0..7, little-endian
  std::uint64_t k1 = 0;  // key bytes 8..15, little-endian
};

std::uint64_t siphash24(const SipKey& key, std::string_view bytes) noexcept;

// 128 bits from the kernel's random source (getrandom); falls back to std::random_device
// only when the kernel call is unavailable.
SipKey random_sip_key();

}  // namespace kord::coredb
