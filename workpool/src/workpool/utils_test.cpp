/*
 * Checks how draws become characters, how many strings exist for a size, and how lists are built
 * with and without `unique`. `ScriptedRng` is used where the exact draws matter, and its `next`
 * then shows how many were consumed. Tests of bulk properties mostly use `fixed_rng`, whose fixed
 * key makes every run see the same strings.
 */
#include "workpool/utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>

#include "workpool/rng.h"

namespace workpool {
namespace {

// Replays a fixed list of draws, cycling when it runs out.
struct ScriptedRng {
  // Must not be empty, since `next_u32` takes an index modulo its size, and needs at least one
  // draw below 0xF8000000, or making a non-empty string would loop forever.
  std::vector<std::uint32_t> draws;
  // Counts all draws and is not reset when the list cycles.
  std::size_t next = 0;
  std::uint32_t next_u32() {
    std::uint32_t r = draws[next % draws.size()];
    ++next;
    return r;
  }
};

ThreadRng fixed_rng() { return ThreadRng({1, 2, 3, 4, 5, 6, 7, 8}, 42); }

bool all_from_alphabet(const std::string& s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return ALPHABET.find(c) != std::string_view::npos; });
}

TEST(RanString, HasTheRequestedLengthAndOnlyAlphabetCharacters) {
  ThreadRng& rng = thread_rng();
  for (std::size_t len : {0u, 1u, 5u, 64u, 65536u}) {
    std::string s = ran_string(len, rng);
    EXPECT_EQ(s.size(), len);
    EXPECT_TRUE(all_from_alphabet(s)) << "length " << len;
  }
}

TEST(RanString, DiscardsDrawsWhoseTopBitsAre62Or63) {
  // 0xF8000000 and 0xFFFFFFFF are thrown away; 0xF7FFFFFF is the largest accepted draw (61).
  ScriptedRng rng{{0xF8000000, 0xFFFFFFFF, 0x00000000, 0xF7FFFFFF, 0xFC000000, 0x04000000,
                   0x80000000, 0x67FFFFFF}};
  // The accepted draws shift down to 0, 61, 1, 32 and 25, which index A, 9, B, g and Z.
  EXPECT_EQ(ran_string(5, rng), "A9BgZ");
  // Five accepted draws plus three discarded ones.
  EXPECT_EQ(rng.next, 8u);
}

TEST(RanString, ReachesEveryCharacter) {
  ThreadRng rng = fixed_rng();
  // 12400 characters give each of the 62 about 200 chances to appear.
  std::string s = ran_string(62 * 200, rng);
  std::set<char> seen(s.begin(), s.end());
  EXPECT_EQ(seen.size(), ALPHABET.size());
}

TEST(DistinctStrings, IsSixtyTwoToThePowerOfTheSizeSaturated) {
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::size_t size;
    std::uint64_t want;
  };
  // 62^10 is the largest power that fits in 64 bits; from 62^11 on the result stays at MAX.
  for (Case c : {Case{0, 1}, Case{1, 62}, Case{2, 3844}, Case{10, 839299365868340224ull},
                 Case{11, MAX}, Case{1000, MAX}}) {
    EXPECT_EQ(distinct_strings(c.size), c.want) << "size " << c.size;
  }
}

TEST(GenerateRandomStringVector, ZeroCountGivesAnEmptyList) {
  ThreadRng rng = fixed_rng();
  for (bool unique : {false, true}) {
    auto got = generate_random_string_vector(0, 8, rng, unique);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->empty()) << "unique " << unique;
  }
}

// A count equal to the limit is still allowed, so the redraw loop has to go on until the last
// unused character turns up.
TEST(GenerateRandomStringVector, UniqueSizeOneCoversTheAlphabetExactlyOnce) {
  ThreadRng rng = fixed_rng();
  auto got = generate_random_string_vector(62, 1, rng, true);
  ASSERT_TRUE(got.has_value());
  std::string joined;
  for (const std::string& s : *got) joined += s;
  // Sorting both sides removes the hash set's order from the comparison.
  std::sort(joined.begin(), joined.end());
  std::string alphabet(ALPHABET);
  std::sort(alphabet.begin(), alphabet.end());
  EXPECT_EQ(joined, alphabet);
}

TEST(GenerateRandomStringVector, UniqueRedrawsARepeatedString) {
  // Draws: A, A (a repeat, drawn again), B.
  ScriptedRng rng{{0x00000000, 0x00000000, 0x04000000}};
  auto got = generate_random_string_vector(2, 1, rng, true);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::set<std::string>(got->begin(), got->end()), (std::set<std::string>{"A", "B"}));
  // One draw for each of the two strings and one for the rejected repeat.
  EXPECT_EQ(rng.next, 3u);
}

TEST(GenerateRandomStringVector, NotUniqueKeepsRepeatsInOrder) {
  ScriptedRng rng{{0x00000000, 0x04000000}};
  // The third string wraps around to the first scripted draw, which gives the second A.
  auto got = generate_random_string_vector(3, 1, rng, false);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<std::string>{"A", "B", "A"}));
}

TEST(GenerateRandomStringVector, UniqueListsHaveNoRepeats) {
  ThreadRng rng = fixed_rng();
  // There are 62^3 = 238328 strings of this size, so 20000 draws should collide several hundred
  // times and exercise the redraw path.
  auto got = generate_random_string_vector(20000, 3, rng, true);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 20000u);
  EXPECT_EQ(std::set<std::string>(got->begin(), got->end()).size(), 20000u);
  for (const std::string& s : *got) ASSERT_EQ(s.size(), 3u);
}

TEST(GenerateRandomStringVector, ImpossibleUniqueRequestsAreRefused) {
  struct Case {
    std::size_t count;
    std::size_t size;
    const char* message;
  };
  // Each count is one more than the number of strings that exist: 62 + 1, 1 + 1 and 3844 + 1.
  for (Case c :
       {Case{63, 1, "Cannot make 63 unique strings of 1 characters: only 62 exist"},
        Case{2, 0, "Cannot make 2 unique strings of 0 characters: only 1 exist"},
        Case{3845, 2, "Cannot make 3845 unique strings of 2 characters: only 3844 exist"}}) {
    ThreadRng rng = fixed_rng();
    auto got = generate_random_string_vector(c.count, c.size, rng, true);
    ASSERT_FALSE(got.has_value()) << c.count << " of size " << c.size;
    EXPECT_EQ(got.error(), c.message);
  }
  ThreadRng rng = fixed_rng();
  // Size 0 has exactly one string, the empty one, so a single unique request succeeds without
  // taking a draw.
  auto one_empty = generate_random_string_vector(1, 0, rng, true);
  ASSERT_TRUE(one_empty.has_value());
  EXPECT_EQ(*one_empty, std::vector<std::string>{""});
}

}  // namespace
}  // namespace workpool
