/*
 * Checks the bytes a Query produces, whether as one packet or as separate pieces, and how it
 * reacts to an empty argument, a failing writer and a query without arguments.
 */
#include "korclient/query.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korclient {
namespace {

TEST(Query, SerialisesEachArgumentAsItIsAppended) {
  Query query;
  ASSERT_TRUE(query._push_arg("SET"));
  ASSERT_TRUE(query._push_arg("x"));
  ASSERT_TRUE(query._push_arg("100"));
  EXPECT_EQ(query.arg_count(), 3u);
  EXPECT_EQ(query.to_packet(), "*1\n_3\n+3\nSET\n+1\nx\n+3\n100\n");
}

// The body is compared as well as the count, so a refused argument may not leave even a '+'
// behind.
TEST(Query, EmptyArgumentIsRefusedAndLeavesQueryUnchanged) {
  Query query;
  ASSERT_TRUE(query._push_arg("GET"));
  auto pushed = query._push_arg("");
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error(), "Argument cannot be empty");
  EXPECT_EQ(query.arg_count(), 1u);
  EXPECT_EQ(query.body(), "+3\nGET\n");
}

// The LF inside the argument goes out unescaped, because the length 3 already covers it. The
// second round shows that writing uses nothing up.
TEST(Query, WritesPiecesInOrderAndCanBeWrittenTwice) {
  Query query;
  ASSERT_TRUE(query._push_arg("a\nb"));
  for (int round = 0; round < 2; ++round) {
    std::vector<std::string> pieces;
    ASSERT_FALSE(query.write_query_to([&](std::string_view p) {
      pieces.emplace_back(p);
      return std::error_code{};
    }));
    EXPECT_EQ(pieces, (std::vector<std::string>{"*1\n", "_", "1", "\n", "+3\na\nb\n"}));
  }
}

TEST(Query, StopsAtFirstWriteError) {
  Query query;
  ASSERT_TRUE(query._push_arg("HEYA"));
  int calls = 0;
  const auto broken = std::make_error_code(std::errc::broken_pipe);
  // Fails on the second piece, "_"; a count of 2 proves that the remaining three were not
  // attempted.
  auto ec = query.write_query_to(
      [&](std::string_view) { return ++calls == 2 ? broken : std::error_code{}; });
  EXPECT_EQ(ec, broken);
  EXPECT_EQ(calls, 2);
}

// The zero-argument check has to come before the first write, or a header would already be on the
// wire.
TEST(Query, ZeroLengthQueryWritesNothing) {
  Query query;
  int calls = 0;
  auto ec = query.write_query_to([&](std::string_view) {
    ++calls;
    return std::error_code{};
  });
  EXPECT_EQ(ec, ClientErrc::ZeroLengthQuery);
  EXPECT_EQ(ec.message(), "A `Query` cannot be of zero length!");
  EXPECT_EQ(calls, 0);
}

// The two bytes here encode a single character, so a length counted in characters would give 1 and
// break the framing.
TEST(Query, LengthIsInBytes) {
  Query query;
  ASSERT_TRUE(query._push_arg("\xC3\xA9"));
  EXPECT_EQ(query.body(), "+2\n\xC3\xA9\n");
}

}  // namespace
}  // namespace korclient
