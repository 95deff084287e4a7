#include "packets.h"

#include <gtest/gtest.h>

namespace korbench {
namespace {

std::string text(const Packet& p) { return std::string(p.begin(), p.end()); }

TEST(BenchmarkPackets, PairTheIthKeyWithTheIthValue) {
  auto lists = benchmark_packets({"abcdefgh", "k2"}, {"12345678", "v2"});
  ASSERT_TRUE(lists.has_value());
  ASSERT_EQ(lists->set.size(), 2u);
  EXPECT_EQ(text(lists->set[0]), "*1\n_3\n+3\nSET\n+8\nabcdefgh\n+8\n12345678\n");
  EXPECT_EQ(text(lists->set[1]), "*1\n_3\n+3\nSET\n+2\nk2\n+2\nv2\n");
  EXPECT_EQ(text(lists->get[0]), "*1\n_2\n+3\nGET\n+8\nabcdefgh\n");
  EXPECT_EQ(text(lists->del[1]), "*1\n_2\n+3\nDEL\n+2\nk2\n");
}

TEST(BenchmarkPackets, SizesFollowTheKeySize) {
  // GET: 16 + size + d bytes, SET: 19 + 2 * size + 2 * d, d = digits of size.
  struct Case {
    std::size_t size;
    std::size_t get;
    std::size_t set;
  };
  for (Case c :
       {Case{8, 25, 37}, Case{1, 18, 23}, Case{9, 26, 39}, Case{10, 28, 43}, Case{100, 119, 225}}) {
    std::string key(c.size, 'k');
    std::string value(c.size, 'v');
    auto lists = benchmark_packets({key}, {value});
    ASSERT_TRUE(lists.has_value());
    EXPECT_EQ(lists->get[0].size(), c.get) << "size " << c.size;
    EXPECT_EQ(lists->set[0].size(), c.set) << "size " << c.size;
    EXPECT_EQ(lists->del[0].size(), c.get) << "size " << c.size;
  }
}

TEST(SetPackets, OnePerKey) {
  auto packets = set_packets({"a", "b", "a"}, {"1", "2", "3"});
  ASSERT_TRUE(packets.has_value());
  ASSERT_EQ(packets->size(), 3u);
  EXPECT_EQ(text((*packets)[2]), "*1\n_3\n+3\nSET\n+1\na\n+1\n3\n");
}

}  // namespace
}  // namespace korbench
