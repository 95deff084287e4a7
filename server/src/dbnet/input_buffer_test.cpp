/*
 * Checks how the buffer drops, moves, grows and gives back its room, mostly through receive, which
 * does one prepare, copy and commit as a socket read would. Small capacities keep the growth steps
 * easy to count, and a death test covers the abort on consuming too much.
 */
#include "dbnet/input_buffer.h"

#include <cstring>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kord::dbnet {
namespace {

// Appends `bytes` the way a read does: into the room prepare() offers, as far as it goes.
std::size_t receive(InputBuffer& buffer, std::string_view bytes) {
  auto room = buffer.prepare();
  // May take fewer bytes than offered, so callers with more than one roomful loop on the returned
  // count.
  auto n = std::min(room.size(), bytes.size());
  std::memcpy(room.data(), bytes.data(), n);
  buffer.commit(n);
  return n;
}

std::string readable(const InputBuffer& buffer) {
  return {buffer.readable().data(), buffer.readable().size()};
}

TEST(InputBuffer, StartsEmptyWithTheInitialRoom) {
  InputBuffer buffer;
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(buffer.capacity(), 8192u);
  EXPECT_EQ(buffer.prepare().size(), 8192u);
}

TEST(InputBuffer, ConsumedPrefixIsDroppedAndTheRestKeptAcrossTheNextRead) {
  InputBuffer buffer(16);
  receive(buffer, "*1\n_1\n+4\nHEYA\n*1");
  // The 14 bytes up to and including the newline after HEYA go; the last 2 of the 16 stay at
  // offset 14 until prepare moves them.
  buffer.consume(14);
  EXPECT_EQ(readable(buffer), "*1");
  // The next read moves the unread bytes to the front, so all the room after them is free.
  EXPECT_EQ(buffer.prepare().size(), 14u);
  receive(buffer, "\n");
  EXPECT_EQ(readable(buffer), "*1\n");
  EXPECT_EQ(buffer.capacity(), 16u);
}

TEST(InputBuffer, FullBufferDoublesAndKeepsItsBytes) {
  InputBuffer buffer(4);
  std::string sent = "abcdefghijklmnopqrstuvwxyz";
  std::size_t at = 0;
  std::vector<std::size_t> capacities;
  // The rooms offered are 4, 4, 8 and 16 bytes; the last takes the remaining 10, so 26 bytes end
  // in a capacity of 32.
  while (at < sent.size()) {
    at += receive(buffer, std::string_view(sent).substr(at));
    capacities.push_back(buffer.capacity());
  }
  EXPECT_EQ(readable(buffer), sent);
  EXPECT_EQ(capacities, (std::vector<std::size_t>{4, 8, 16, 32}));
}

TEST(InputBuffer, ConsumingEverythingOrClearingLeavesTheWholeRoomFree) {
  InputBuffer buffer(8);
  receive(buffer, "12345");
  buffer.consume(5);
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(buffer.prepare().size(), 8u);
  receive(buffer, "678");
  buffer.clear();
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(buffer.prepare().size(), 8u);
}

TEST(InputBuffer, RoomGrownForALargePacketIsGivenBackOnceEmpty) {
  InputBuffer buffer;
  std::string big(3 * InputBuffer::RETAIN_AT_MOST, 'x');
  std::size_t at = 0;
  while (at < big.size()) at += receive(buffer, std::string_view(big).substr(at));
  // Doubling from 8192 passes 2 MiB, too small for these 3 MiB, and ends at 4 MiB.
  ASSERT_GT(buffer.capacity(), InputBuffer::RETAIN_AT_MOST);
  // Still holding bytes: the room stays.
  buffer.consume(big.size() - 1);
  EXPECT_GT(buffer.prepare().size(), InputBuffer::RETAIN_AT_MOST);
  buffer.consume(1);
  EXPECT_EQ(buffer.prepare().size(), InputBuffer::INITIAL_CAPACITY);
  EXPECT_EQ(buffer.capacity(), InputBuffer::INITIAL_CAPACITY);
}

TEST(InputBufferDeathTest, ConsumingMoreThanIsReadableIsRefused) {
  InputBuffer buffer(8);
  receive(buffer, "12");
  EXPECT_DEATH(buffer.consume(3), "consume past the readable bytes");
}

}  // namespace
}  // namespace kord::dbnet
