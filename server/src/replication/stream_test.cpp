// The replication stream's frames: every message read back as written, torn frames waiting for
// more bytes, damaged ones refused, and lengths never trusted.

#include "replication/stream.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "writelog/record.h"

namespace kord::replication {
namespace {

// The largest u64: all eight bytes are set, and as a length it would wrap if anything were added
// to it.
constexpr std::uint64_t BIG = ~std::uint64_t{0};

// Expects one frame that fills `bytes` exactly. The returned body points into `bytes`, so callers
// keep their vector unchanged while they use the message.
DecodeResult whole(const std::vector<char>& bytes, std::size_t max = PRIMARY_MESSAGE_MAX) {
  auto r = decode(bytes, max);
  EXPECT_EQ(r.status, Decoded::Whole);
  EXPECT_EQ(r.size, bytes.size());
  return r;
}

// 255, 256 and 65536 sit at byte boundaries, where a wrong byte order or a lost byte would show; 0
// and BIG are the ends of the range.
TEST(StreamFrame, FixedMessagesReadBackAsWritten) {
  for (const std::uint64_t v : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{255},
                                std::uint64_t{256}, std::uint64_t{65536}, BIG}) {
    SCOPED_TRACE(v);
    std::vector<char> out;
    // For an even v the three fields differ, so swapped fields would be noticed: 256 gives 256,
    // 257, 255. With v = 0 the last one wraps to BIG.
    append_hello(out, Hello{v, v ^ 1, v - 1});
    EXPECT_EQ(hello_of(whole(out, REPLICA_MESSAGE_MAX).message), (Hello{v, v ^ 1, v - 1}));
    out.clear();
    append_confirm(out, v);
    EXPECT_EQ(confirm_of(whole(out, REPLICA_MESSAGE_MAX).message), v);
    out.clear();
    append_resume(out, Start{v, 7, v});
    EXPECT_EQ(resume_of(whole(out).message), (Start{v, 7, v}));
    out.clear();
    append_full_copy(out, Start{1, v, 2});
    EXPECT_EQ(full_copy_of(whole(out).message), (Start{1, v, 2}));
    // Without the fourth number the result is empty, not 0; the longer form below is also tried
    // with 0, which must come back as a value.
    EXPECT_EQ(full_copy_agreed_of(whole(out).message), std::nullopt);
    out.clear();
    append_full_copy(out, Start{1, v, 2}, v);
    EXPECT_EQ(full_copy_of(whole(out).message), (Start{1, v, 2}));
    EXPECT_EQ(full_copy_agreed_of(whole(out).message), v);
    out.clear();
    append_copy_end(out, CopyEnd{v, 3});
    EXPECT_EQ(copy_end_of(whole(out).message), (CopyEnd{v, 3}));
    out.clear();
    append_heartbeat(out, Heartbeat{0, v});
    EXPECT_EQ(heartbeat_of(whole(out).message), (Heartbeat{0, v}));
  }
}

// RESUME, FULL_COPY and HELLO can all have a body of three numbers, so there the type alone
// separates them. COPY_END and CONFIRM differ in size too.
TEST(StreamFrame, AMessageOfAnotherTypeIsNotReadAsThisOne) {
  std::vector<char> out;
  append_resume(out, Start{1, 2, 3});
  const auto m = whole(out).message;
  EXPECT_FALSE(full_copy_of(m));  // same size, other type
  EXPECT_FALSE(hello_of(m));
  EXPECT_FALSE(copy_end_of(m));
  EXPECT_FALSE(confirm_of(m));
}

TEST(StreamFrame, EveryPrefixIsTornAndNeverWhole) {
  std::vector<char> out;
  append_hello(out, Hello{0, 9, 41});
  // The whole frame is 41 bytes, so n runs from 0 to 40. The payload of 25 equals the limit, so no
  // prefix is refused for its length; those below 16 lack a full header, the others lack payload.
  for (std::size_t n = 0; n < out.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(decode(std::span(out.data(), n), REPLICA_MESSAGE_MAX).status, Decoded::Truncated);
  }
}

// The payload length is 17 (0x11). Flipping 0x10 in its lowest byte gives 1, which fits and fails
// on the checksum. In the next byte it gives 4113, more than is present, so the frame looks torn.
// From the fifth byte on, the length exceeds the limit.
TEST(StreamFrame, AnyFlippedByteIsNeverTakenForAWholeMessage) {
  std::vector<char> out;
  append_heartbeat(out, Heartbeat{0, 1234});
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto bad = out;
    bad[i] ^= 0x10;
    SCOPED_TRACE(i);
    // A damaged length may make the frame look longer (torn) or shorter (damaged); the
    // checksum is seeded with the length, so no damage leaves a whole message.
    EXPECT_NE(decode(bad, PRIMARY_MESSAGE_MAX).status, Decoded::Whole);
  }
}

// Only the 8 length bytes are supplied, so a Damaged result can come from nothing but the limit.
// For a replica's message the limit is 25: 26 is refused at once, while 25 itself still waits for
// more.
TEST(StreamFrame, ALengthAboveTheLimitIsDamageBeforeItsBytesArrive) {
  struct Case {
    std::uint64_t declared;
    std::size_t limit;
    Decoded expected;
  };
  const Case cases[] = {
      {REPLICA_MESSAGE_MAX + 1, REPLICA_MESSAGE_MAX, Decoded::Damaged},
      {BIG, PRIMARY_MESSAGE_MAX, Decoded::Damaged},
      {PRIMARY_MESSAGE_MAX + 1, PRIMARY_MESSAGE_MAX, Decoded::Damaged},
      {REPLICA_MESSAGE_MAX, REPLICA_MESSAGE_MAX, Decoded::Truncated},
      {0, REPLICA_MESSAGE_MAX, Decoded::Truncated},  // the checksum is still to come
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.declared);
    std::vector<char> bytes(8);
    // Written by hand in little-endian order, lowest byte first, so that the test doesn't depend
    // on the encoder.
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(c.declared >> (8 * i));
    EXPECT_EQ(decode(bytes, c.limit).status, c.expected);
  }
}

// All 16 header bytes are present, so decode() gets past its Truncated checks and must refuse the
// zero length itself.
TEST(StreamFrame, AnEmptyPayloadIsDamaged) {
  std::vector<char> bytes(16, 0);  // length 0; no checksum can make it a message
  EXPECT_EQ(decode(bytes, REPLICA_MESSAGE_MAX).status, Decoded::Damaged);
}

TEST(StreamFrame, FramesFollowEachOtherInOrder) {
  std::vector<char> out;
  append_full_copy(out, Start{0, 5, 10});
  append_copy_end(out, CopyEnd{0, 10});
  append_heartbeat(out, Heartbeat{0, 12});
  std::vector<Type> types;
  std::span<const char> rest(out);
  while (!rest.empty()) {
    auto r = decode(rest, PRIMARY_MESSAGE_MAX);
    ASSERT_EQ(r.status, Decoded::Whole);
    types.push_back(r.message.type);
    // `size` includes the header, so the rest begins exactly at the next frame: 41 bytes, then 33,
    // then 33.
    rest = rest.subspan(r.size);
  }
  EXPECT_EQ(types, (std::vector<Type>{Type::FullCopy, Type::CopyEnd, Type::Heartbeat}));
}

using Entries = std::vector<std::pair<std::string, std::string>>;

// Copies each key and value, since the views passed to the callback point into the message. `ok`
// receives the walk's result, and the entries read before a failure are still returned.
Entries entries_of(const Message& m, bool& ok) {
  Entries got;
  ok = for_each_entry(m, [&](std::string_view k, std::string_view v) {
    got.emplace_back(std::string(k), std::string(v));
  });
  return got;
}

TEST(StreamChunk, EntriesReadBackAsWritten) {
  // Covers an empty key with an empty value, a length that needs more than one byte, and a key
  // with a zero byte, whose explicit size of 2 keeps it from being cut short.
  const Entries entries = {{"", ""}, {"k", std::string(300, 'v')}, {std::string("\0\n", 2), "x"}};
  std::vector<char> out;
  const auto at = open_chunk(out);
  for (const auto& [k, v] : entries) add_entry(out, k, v);
  close_chunk(out, at);
  bool ok = false;
  EXPECT_EQ(entries_of(whole(out).message, ok), entries);
  EXPECT_TRUE(ok);
}

TEST(StreamChunk, AnEntryRunningPastTheBodyIsRefused) {
  // Sealed with a valid checksum, so only the entry lengths can catch it.
  for (const std::uint64_t key_len : {std::uint64_t{4}, std::uint64_t{1000}, BIG, BIG - 7}) {
    SCOPED_TRACE(key_len);
    std::vector<char> out;
    const auto at = open_chunk(out);
    add_entry(out, "good", "one");
    // The offset of the second entry's key length, overwritten below before the chunk is sealed.
    const auto bad = out.size();
    // After its key length this entry has 11 bytes left: "abc" and the value length. A key length
    // of 4 fits but leaves 7 bytes, too few for the value length; 1000 is simply too long. BIG and
    // BIG - 7 would wrap if added to the position, so they check that the reader compares with
    // what remains.
    add_entry(out, "abc", "");
    for (int i = 0; i < 8; ++i) out[bad + i] = static_cast<char>(key_len >> (8 * i));
    close_chunk(out, at);
    bool ok = true;
    EXPECT_EQ(entries_of(whole(out).message, ok), (Entries{{"good", "one"}}));
    EXPECT_FALSE(ok);
  }
}

// The frame's term of 3 is passed separately from the records and must come back through `term`,
// while the callback sees the records alone.
TEST(StreamRecords, RecordsComeOutInTheOrderTheyWereWritten) {
  std::vector<char> records;
  writelog::append_put(records, 7, "a", "1");
  writelog::append_del(records, 8, "a");
  writelog::append_clear(records, 9);
  std::vector<char> out;
  append_records(out, 3, records);
  std::uint64_t term = 0;
  std::vector<std::pair<std::uint64_t, writelog::Kind>> seen;
  EXPECT_TRUE(for_each_record(whole(out).message, term, [&](const writelog::Record& r) {
    seen.emplace_back(r.seq, r.kind);
    return true;
  }));
  EXPECT_EQ(term, 3u);
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint64_t, writelog::Kind>>{
                      {7, writelog::Kind::Put}, {8, writelog::Kind::Del}, {9, writelog::Kind::Clear}}));
}

// The outer frame is sealed over the bad record, so whole() accepts it and the record's own check
// has to refuse it. The callback must not run, because the bad record is the first one.
TEST(StreamRecords, ATornOrDamagedRecordInsideAWholeMessageIsRefused) {
  std::vector<char> one;
  writelog::append_put(one, 1, "key", "value");
  struct Case {
    const char* name;
    std::vector<char> records;
  };
  const std::vector<char> torn(one.begin(), one.end() - 1);
  auto damaged = one;
  damaged.back() ^= 1;
  for (const auto& c : {Case{"torn", torn}, Case{"damaged", damaged}}) {
    SCOPED_TRACE(c.name);
    std::vector<char> out;
    append_records(out, 0, c.records);
    std::uint64_t term = 0;
    int calls = 0;
    EXPECT_FALSE(for_each_record(whole(out).message, term, [&](const writelog::Record&) {
      ++calls;
      return true;
    }));
    EXPECT_EQ(calls, 0);
  }
}

TEST(StreamRecords, ARefusalByTheReaderStopsThere) {
  std::vector<char> records;
  writelog::append_put(records, 1, "a", "1");
  writelog::append_put(records, 5, "b", "2");
  writelog::append_put(records, 6, "c", "3");
  std::vector<char> out;
  append_records(out, 0, records);
  std::uint64_t expected = 1, term = 0;
  EXPECT_FALSE(for_each_record(whole(out).message, term, [&](const writelog::Record& r) {
    // Post-increment moves `expected` even on a mismatch: record 1 matches and leaves 2, record 5
    // fails against 2 and leaves 3. Going on to record 6 would have left 4.
    return r.seq == expected++;
  }));
  EXPECT_EQ(expected, 3u);  // stopped at the gap
}

TEST(StreamRecords, AMessageShorterThanItsTermIsRefused) {
  std::vector<char> out;
  append_confirm(out, 1);
  auto m = whole(out).message;
  m.type = Type::Records;
  // A CONFIRM body is 8 bytes, exactly a term's size, so cutting one byte makes it too short. The
  // message is altered after decoding, so the frame's checksum plays no part.
  m.body = m.body.first(7);
  std::uint64_t term = 0;
  EXPECT_FALSE(for_each_record(m, term, [](const writelog::Record&) { return true; }));
}

}  // namespace
}  // namespace kord::replication
