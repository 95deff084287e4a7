// The full copy's loader: every entry of every chunk lands in the table, whichever thread
// inserts it, and finish() returns only once they all have.

#include "replication/copy_loader.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "replication/stream.h"

namespace kord::replication {
namespace {

// The body of a CHUNK (its frame and type byte cut off) holding keys [from, from + count).
std::vector<char> chunk_body(int from, int count) {
  std::vector<char> out;
  const auto at = open_chunk(out);
  for (int i = from; i < from + count; ++i) {
    add_entry(out, fmt::format("key-{}", i),
              fmt::format("value-{}-{}", i, std::string(i % 50, 'x')));
  }
  close_chunk(out, at);
  auto decoded = decode(out, PRIMARY_MESSAGE_MAX);
  EXPECT_EQ(decoded.status, Decoded::Whole);
  return {decoded.message.body.begin(), decoded.message.body.end()};
}

TEST(CopyLoader, EveryEntryOfEveryChunkIsInTheTableOnceFinished) {
  for (std::size_t threads : {1, 3, 8}) {
    SCOPED_TRACE(threads);
    coredb::Coremap table;
    constexpr int CHUNKS = 40, PER_CHUNK = 500;
    {
      CopyLoader loader(table, threads);
      for (int c = 0; c < CHUNKS; ++c) loader.add(chunk_body(c * PER_CHUNK, PER_CHUNK));
      loader.finish();
      EXPECT_EQ(table.len(), static_cast<std::size_t>(CHUNKS * PER_CHUNK));
      loader.finish();  // a second finish is harmless
    }
    for (int i : {0, 1, 4999, CHUNKS * PER_CHUNK - 1}) {
      auto got = table.get(fmt::format("key-{}", i));
      ASSERT_TRUE(got.has_value()) << i;
      EXPECT_EQ(std::string(got->view()), fmt::format("value-{}-{}", i, std::string(i % 50, 'x')));
    }
  }
}

TEST(CopyLoader, ALoaderEndedWithoutFinishStillInsertsWhatItWasGiven) {
  coredb::Coremap table;
  {
    CopyLoader loader(table, 2);
    loader.add(chunk_body(0, 100));
  }
  EXPECT_EQ(table.len(), 100u);
}

}  // namespace
}  // namespace kord::replication
