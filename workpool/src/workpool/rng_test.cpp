/*
 * Checks the block function against a known answer, then uses that function to predict what a
 * generator with a fixed key emits. The last two tests cover system seeding and the per-thread
 * instance. Their output is random, so they compare generators with each other instead of with
 * fixed values.
 */
#include "workpool/rng.h"

#include <gtest/gtest.h>

#include <thread>

namespace workpool {
namespace {

using Words = std::array<std::uint32_t, 16>;

// The bytes 00 to 1f packed little-endian: 00 01 02 03 become the first word, 0x03020100.
const std::array<std::uint32_t, 8> KEY = {0x03020100, 0x07060504, 0x0b0a0908, 0x0f0e0d0c,
                                          0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c};

Words state_for(std::uint32_t counter_low, std::uint32_t counter_high, std::uint32_t n0,
                std::uint32_t n1) {
  return {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574, KEY[0],      KEY[1],       KEY[2], KEY[3],
          KEY[4],     KEY[5],     KEY[6],     KEY[7],     counter_low, counter_high, n0,     n1};
}

TEST(ChaCha20, BlockMatchesThePublishedTestVector) {
  // Key 00..1f, block counter 1, nonce 00 00 00 09 00 00 00 4a 00 00 00 00.
  Words input = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574, KEY[0], KEY[1],
                 KEY[2],     KEY[3],     KEY[4],     KEY[5],     KEY[6], KEY[7],
                 0x00000001, 0x09000000, 0x4a000000, 0x00000000};
  Words expected = {0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033,
                    0x9aaa2204, 0x4e6cd4c3, 0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                    0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
  Words out{};
  chacha20_block(input, out);
  EXPECT_EQ(out, expected);
}

TEST(ThreadRng, EmitsConsecutiveKeystreamBlocks) {
  // The low half, 0x09000000, lands in word 14 and the high half, 0x4a, in word 15, as `state_for`
  // places `n0` and `n1`.
  ThreadRng rng(KEY, 0x0000004a'09000000ull);
  for (std::uint32_t counter = 0; counter < 3; ++counter) {
    Words block{};
    chacha20_block(state_for(counter, 0, 0x09000000, 0x0000004a), block);
    for (std::size_t i = 0; i < 16; ++i) {
      ASSERT_EQ(rng.next_u32(), block[i]) << "block " << counter << " word " << i;
    }
  }
}

TEST(ThreadRng, SeedsFromTheSystemDifferEachTime) {
  ThreadRng a;
  ThreadRng b;
  bool differ = false;
  // Independent seeds would agree on all eight words with a chance of about 2^-256.
  for (int i = 0; i < 8; ++i) differ |= a.next_u32() != b.next_u32();
  EXPECT_TRUE(differ);
}

TEST(ThreadRng, EachThreadHasItsOwnGenerator) {
  ThreadRng* here = &thread_rng();
  ThreadRng* there = nullptr;
  // This thread's generator is still alive while the other is made, so their addresses must
  // differ.
  std::thread([&] { there = &thread_rng(); }).join();
  EXPECT_EQ(here, &thread_rng());
  EXPECT_NE(here, there);
}

}  // namespace
}  // namespace workpool
