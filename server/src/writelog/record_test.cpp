// The record format: what is written decodes back whole, and nothing damaged or cut short
// decodes as a record.

#include "writelog/record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kord::writelog {
namespace {

// Returns a buffer holding exactly one PUT frame, so tests can treat the buffer's size as the
// frame's size.
std::vector<char> put(std::uint64_t seq, std::string_view key, std::string_view value) {
  std::vector<char> out;
  append_put(out, seq, key, value);
  return out;
}

TEST(RecordFormat, PutDelAndClearDecodeToWhatWasWritten) {
  struct Case {
    std::string key;
    std::string value;
  };
  // The empty strings take the branches that skip memcpy. Key length 255 is stored as a 0xff byte,
  // which must not be sign-extended when read back. The key with an embedded NUL needs its
  // explicit length 4, or the literal would end after "a".
  const Case cases[] = {{"", ""},
                        {"k", ""},
                        {"", "v"},
                        {"key", "value"},
                        {std::string(255, 'k'), std::string(256, 'v')},
                        {std::string("a\0b\n", 4), std::string(65536, '\xff')}};
  std::uint64_t seq = 0;
  for (const Case& c : cases) {
    auto bytes = put(++seq, c.key, c.value);
    ASSERT_EQ(bytes.size(), put_size(c.key.size(), c.value.size()));
    auto got = decode(bytes);
    ASSERT_EQ(got.status, Decoded::Whole);
    EXPECT_EQ(got.size, bytes.size());
    EXPECT_EQ(got.record.kind, Kind::Put);
    EXPECT_EQ(got.record.seq, seq);
    EXPECT_EQ(got.record.key, c.key);
    EXPECT_EQ(got.record.value, c.value);

    std::vector<char> del;
    // The largest sequence number sets all eight bytes to 0xff, so a lost or sign-extended byte
    // would show.
    append_del(del, ~std::uint64_t{0}, c.key);
    auto d = decode(del);
    ASSERT_EQ(d.status, Decoded::Whole);
    EXPECT_EQ(d.record.kind, Kind::Del);
    EXPECT_EQ(d.record.seq, ~std::uint64_t{0});
    EXPECT_EQ(d.record.key, c.key);
  }
  std::vector<char> clear;
  append_clear(clear, 7);
  auto c = decode(clear);
  ASSERT_EQ(c.status, Decoded::Whole);
  EXPECT_EQ(c.record.kind, Kind::Clear);
  EXPECT_EQ(c.record.seq, 7u);
}

TEST(RecordFormat, ASyncedMarkerDecodesToItsOffset) {
  // decode passes on whatever offset it finds, even the largest; comparing it with the marker's
  // position is left to replay.
  for (std::uint64_t offset : {std::uint64_t{24}, std::uint64_t{4096}, ~std::uint64_t{0}}) {
    std::vector<char> bytes;
    append_synced(bytes, offset);
    ASSERT_EQ(bytes.size(), synced_size());
    auto got = decode(bytes);
    ASSERT_EQ(got.status, Decoded::Whole);
    EXPECT_EQ(got.size, bytes.size());
    EXPECT_EQ(got.record.kind, Kind::Synced);
    EXPECT_EQ(got.record.synced_to, offset);
    EXPECT_EQ(got.record.seq, 0u);
  }
}

TEST(RecordFormat, RecordsFollowEachOtherInOneBuffer) {
  std::vector<char> out;
  append_put(out, 1, "a", "b");
  append_del(out, 2, "a");
  append_synced(out, 100);
  append_clear(out, 3);
  append_void(out, 4);
  std::span<const char> rest(out);
  std::vector<Kind> kinds;
  // Steps by the decoded size alone, so the loop ends cleanly only if the sizes add up to the
  // buffer: 35 + 26 + 33 + 25 + 25 = 144 bytes. The ASSERT leaves the test on a bad frame; a
  // Truncated result has size 0 and would otherwise repeat forever.
  while (!rest.empty()) {
    auto got = decode(rest);
    ASSERT_EQ(got.status, Decoded::Whole);
    kinds.push_back(got.record.kind);
    rest = rest.subspan(got.size);
  }
  EXPECT_EQ(kinds,
            (std::vector<Kind>{Kind::Put, Kind::Del, Kind::Synced, Kind::Clear, Kind::Void}));
}

TEST(RecordFormat, EveryCutShortRecordIsTruncated) {
  auto bytes = put(9, "key", "value");
  // The frame is 41 bytes long. Lengths 0 to 15 lack a full header; lengths 16 to 40 have one, but
  // its declared 25 payload bytes exceed the 24 or fewer present.
  for (std::size_t len = 0; len < bytes.size(); ++len) {
    auto got = decode(std::span<const char>(bytes.data(), len));
    EXPECT_EQ(got.status, Decoded::Truncated) << "length " << len;
  }
}

TEST(RecordFormat, EveryFlippedByteIsCaught) {
  std::vector<char> marker;
  append_synced(marker, 4096);
  for (const auto& bytes : {put(9, "key", "value"), marker}) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      auto damaged = bytes;
      // XOR with a nonzero mask changes the byte whatever its value.
      damaged[i] = static_cast<char>(damaged[i] ^ 0x20);
      auto got = decode(damaged);
      // Only "not Whole" is expected, because the status depends on the byte hit. Flipping the
      // lowest length byte of the PUT turns 25 into 57, which runs past the buffer and gives
      // Truncated, while a flip in the checksum gives Damaged.
      EXPECT_NE(got.status, Decoded::Whole) << "byte " << i << " of " << bytes.size();
    }
  }
}

// A framed payload passes the checksum whatever it holds; what it holds is then judged alone.
TEST(RecordFormat, AnyPayloadFramedByHandPassesTheChecksumAndIsJudgedByItsContents) {
  const auto payload_of = [](const std::vector<char>& frame) {
    return std::vector<char>(frame.begin() + FRAME_HEADER, frame.end());
  };
  const std::vector<char> whole_put = put(5, "key", "value");
  std::vector<char> framed;
  append_frame(framed, payload_of(whole_put));
  // Equality covers the header too: append_frame must produce the same length and checksum as the
  // appender did.
  EXPECT_EQ(framed, whole_put);

  struct Case {
    const char* name;
    std::string payload;
    Decoded status;
  };
  // Sequence number 1 in little-endian order. The explicit size keeps the seven NUL bytes, which a
  // plain literal conversion would drop.
  const std::string seq("\x01\0\0\0\0\0\0\0", 8);
  const Case cases[] = {
      {"del of any key", "\x02" + seq + "k", Decoded::Whole},
      {"clear", "\x03" + seq, Decoded::Whole},
      {"clear with a body", "\x03" + seq + "x", Decoded::Damaged},
      {"void", "\x05" + seq, Decoded::Whole},
      {"void with a body", "\x05" + seq + "x", Decoded::Damaged},
      {"the kind after void", "\x06" + seq, Decoded::Damaged},
      {"put shorter than its key length", "\x01" + seq + "\x01\0\0", Decoded::Damaged},
      {"put whose key runs past the payload", "\x01" + seq + std::string("\x09\0\0\0\0\0\0\0k", 9),
       Decoded::Damaged},
      {"unknown kind", "\xee" + seq, Decoded::Damaged},
      {"no sequence number", "\x03", Decoded::Damaged},
  };
  // Each payload gets a valid checksum, so a Damaged result comes from the kind, the minimum
  // length or the body. For example, the key length 9 is followed by a single byte, and 9 > 9 - 8
  // is refused. Kind 0xee fails the lower bound where char is signed and the upper bound where it
  // is not.
  for (const Case& c : cases) {
    std::vector<char> out;
    append_frame(out, std::vector<char>(c.payload.begin(), c.payload.end()));
    const auto got = decode(out);
    EXPECT_EQ(got.status, c.status) << c.name;
    // The size is the declared frame size for Damaged frames as well as Whole ones.
    EXPECT_EQ(got.size, out.size()) << c.name;
  }
}

TEST(RecordFormat, ALengthBeyondTheBytesIsTruncatedAndAZeroOneIsDamaged) {
  std::vector<char> huge(FRAME_HEADER + 4, '\0');
  // Byte 7 is the top byte of the little-endian length, far beyond the 4 bytes that follow the
  // header.
  huge[7] = '\x7f';  // a length near 2^63
  EXPECT_EQ(decode(huge).status, Decoded::Truncated);
  std::vector<char> zeros(64, '\0');  // a zero-filled tail
  auto got = decode(zeros);
  EXPECT_EQ(got.status, Decoded::Damaged);
  // A zero length declares a frame of 16 + 0 bytes, which is complete but shorter than the 9-byte
  // minimum payload. Zeros must never decode as Whole, since replay stops there and takes an
  // all-zero rest as a clean end.
  EXPECT_EQ(got.size, FRAME_HEADER);
}

}  // namespace
}  // namespace kord::writelog
