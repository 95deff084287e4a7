/*
 * Checks the query packets byte by byte for given pairs, then their lengths, the refusal of mixed
 * sizes, and the random draws for the benchmark and for testkey. Random content cannot be compared
 * with fixed text, so those tests take the key out of the GET packet and expect it in the SET and
 * DEL packets of the same index.
 */
#include "packets.h"

#include <gtest/gtest.h>

#include <set>

#include "workpool/utils.h"

namespace korbench {
namespace {

std::string text(Packet p) { return std::string(p.begin(), p.end()); }

// The key (or value) of a packet whose last argument it is.
std::string last_argument(Packet p, std::size_t size) {
  // The packet's final byte is a LF, so the argument ends one byte before the end.
  return std::string(p.end() - 1 - static_cast<std::ptrdiff_t>(size), p.end() - 1);
}

TEST(BenchmarkPackets, PairTheIthKeyWithTheIthValue) {
  auto lists = benchmark_packets({"abcdefgh", "k2k2k2k2"}, {"12345678", "v2v2v2v2"});
  ASSERT_TRUE(lists.has_value());
  ASSERT_EQ(lists->set.size(), 2u);
  // The _3 line counts the arguments. Each argument then follows as + with its length in bytes, a
  // LF, its bytes and a LF.
  EXPECT_EQ(text(lists->set[0]), "*1\n_3\n+3\nSET\n+8\nabcdefgh\n+8\n12345678\n");
  EXPECT_EQ(text(lists->set[1]), "*1\n_3\n+3\nSET\n+8\nk2k2k2k2\n+8\nv2v2v2v2\n");
  EXPECT_EQ(text(lists->get[0]), "*1\n_2\n+3\nGET\n+8\nabcdefgh\n");
  EXPECT_EQ(text(lists->del[1]), "*1\n_2\n+3\nDEL\n+8\nk2k2k2k2\n");
  // The views are the stored packets, back to back.
  std::vector<Packet> views = lists->get.views();
  ASSERT_EQ(views.size(), 2u);
  // The second view must start where the first ends; separately stored copies would fail this.
  EXPECT_EQ(views[1].data(), views[0].data() + views[0].size());
}

TEST(BenchmarkPackets, SizesFollowTheKeySize) {
  // GET: 16 + size + d bytes, SET: 19 + 2 * size + 2 * d, d = digits of size.
  struct Case {
    std::size_t size;
    std::size_t get;
    std::size_t set;
  };
  // Size 10 is where d becomes 2: GET takes 16 + 10 + 2 = 28 bytes and SET 19 + 20 + 4 = 43. GET
  // thus grows by two bytes from size 9, not by one.
  for (Case c :
       {Case{8, 25, 37}, Case{1, 18, 23}, Case{9, 26, 39}, Case{10, 28, 43}, Case{100, 119, 225}}) {
    std::string key(c.size, 'k');
    std::string value(c.size, 'v');
    auto lists = benchmark_packets({key}, {value});
    ASSERT_TRUE(lists.has_value());
    EXPECT_EQ(lists->get[0].size(), c.get) << "size " << c.size;
    EXPECT_EQ(lists->set[0].size(), c.set) << "size " << c.size;
    EXPECT_EQ(lists->del[0].size(), c.get) << "size " << c.size;

    // The random path works out its packet lengths from a made-up line before drawing, so it is
    // checked apart from the given pairs. Three keys fit even at size 1.
    auto drawn = random_benchmark_packets(3, c.size);
    ASSERT_TRUE(drawn.has_value());
    EXPECT_EQ(drawn->get.packet_size(), c.get) << "size " << c.size;
    EXPECT_EQ(drawn->set.packet_size(), c.set) << "size " << c.size;
    EXPECT_EQ(drawn->del.packet_size(), c.get) << "size " << c.size;
  }
}

TEST(BenchmarkPackets, KeysOfDifferentSizesAreRefused) {
  // The first SET packet fixes its list's length at 19 + 6 + 2 = 27 bytes. The second would take
  // 25 and is refused.
  auto lists = benchmark_packets({"abc", "de"}, {"123", "45"});
  ASSERT_FALSE(lists.has_value());
  EXPECT_EQ(lists.error(), "Every key and every value must have the same size");
}

TEST(RandomBenchmarkPackets, EveryKeyOnceAndTheSameKeyInAllThreeLists) {
  // With one-character keys all 62 must come out, each once: repeats are drawn again.
  auto lists = random_benchmark_packets(62, 1);
  ASSERT_TRUE(lists.has_value());
  ASSERT_EQ(lists->set.size(), 62u);
  ASSERT_EQ(lists->get.size(), 62u);
  ASSERT_EQ(lists->del.size(), 62u);
  std::set<std::string> keys;
  for (std::size_t i = 0; i < 62; ++i) {
    std::string key = last_argument(lists->get[i], 1);
    keys.insert(key);
    EXPECT_EQ(text(lists->del[i]), "*1\n_2\n+3\nDEL\n+1\n" + key + "\n");
    // The fixed part before the key is 16 bytes long, so 17 bytes take in the one-character key
    // and leave out the random value.
    EXPECT_EQ(text(lists->set[i]).substr(0, 17), "*1\n_3\n+3\nSET\n+1\n" + key);
    EXPECT_NE(workpool::ALPHABET.find(last_argument(lists->set[i], 1)), std::string::npos);
  }
  EXPECT_EQ(keys.size(), 62u);
}

TEST(RandomBenchmarkPackets, ManyLongerKeysAreDistinct) {
  // 3844 two-character keys exist: towards the end most draws are repeats.
  auto fewer = random_benchmark_packets(3000, 2);
  ASSERT_TRUE(fewer.has_value());
  std::set<std::string> keys;
  for (std::size_t i = 0; i < fewer->get.size(); ++i) keys.insert(last_argument(fewer->get[i], 2));
  EXPECT_EQ(keys.size(), 3000u);
}

TEST(RandomTestkeyPackets, OnlySetPacketsRepeatsAllowed) {
  // 300 one-character keys cannot all differ; testkey must still get 300 packets.
  auto lists = random_testkey_packets(300, 1);
  ASSERT_TRUE(lists.has_value());
  EXPECT_EQ(lists->set.size(), 300u);
  EXPECT_TRUE(lists->get.empty());
  EXPECT_TRUE(lists->del.empty());
  // A count of zero is a success with an empty list, not an error.
  auto none = random_testkey_packets(0, 8);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->set.size(), 0u);
}

}  // namespace
}  // namespace korbench
