#pragma once
// The write log's record: one change to the table, framed so that a reader can tell a whole
// record from a torn or damaged one.
//
// Frame (all integers little-endian):
//   u64 payload length L | u64 checksum | L payload bytes
// The checksum is XXH3-64 of the payload seeded with L, so a damaged length is caught as well.
// Payload:
//   u8 kind | u64 sequence number | kind-specific part
//     PUT    u64 key length | key | value (the rest)
//     DEL    key (the rest)
//     CLEAR  nothing
//     SYNCED u64 offset (the sequence number is 0)
//     VOID   nothing
// A record carries everything needed to apply it: it can be replayed, or sent elsewhere, alone.
// A SYNCED record changes nothing in the table: the flusher puts one in front of the first batch
// it writes after a sync (and at the start of each segment), saying that the segment's bytes
// below `offset` were on stable storage. Replay uses it to tell damage to synced records (the
// log cannot be trusted) from the torn end of a write that was never synced (cut off). Readers
// of the table's changes skip it.
//
// Encoding appends to a caller's buffer and never fails. Decoding never trusts a length: every
// length is checked against the bytes present.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace kord::writelog {

// A VOID record changes nothing either: its number was drawn by a write that was taken back
// (its log's sync failed), and a replication stream says so in its place, so that the numbers
// stay without a gap. It is never written to a log file.
enum class Kind : std::uint8_t { Put = 1, Del = 2, Clear = 3, Synced = 4, Void = 5 };

inline constexpr std::size_t FRAME_HEADER = 16;  // length and checksum
inline constexpr std::size_t PAYLOAD_MIN = 9;    // kind and sequence number

// One decoded record; the views point into the bytes it was decoded from.
struct Record {
  Kind kind;
  std::uint64_t seq;
  std::string_view key;         // PUT and DEL
  std::string_view value;       // PUT
  std::uint64_t synced_to = 0;  // SYNCED
};

// The framed size of each kind of record.
std::size_t put_size(std::size_t key_len, std::size_t value_len);
std::size_t del_size(std::size_t key_len);
std::size_t clear_size();
std::size_t synced_size();
std::size_t void_size();

void append_put(std::vector<char>& out, std::uint64_t seq, std::string_view key,
                std::string_view value);
void append_del(std::vector<char>& out, std::uint64_t seq, std::string_view key);
void append_clear(std::vector<char>& out, std::uint64_t seq);
void append_synced(std::vector<char>& out, std::uint64_t offset);
void append_void(std::vector<char>& out, std::uint64_t seq);

// What lies at the start of `bytes`.
enum class Decoded {
  Whole,      // a valid record of `size` bytes
  Truncated,  // the bytes end inside the frame (its declared length runs past them)
  Damaged,    // the frame is complete but its checksum or its contents are wrong
};
struct DecodeResult {
  Decoded status;
  std::size_t size = 0;  // Whole: the frame's size; Damaged: the declared frame size
  Record record{};       // Whole only
};
DecodeResult decode(std::span<const char> bytes);

// Frames any payload (kind byte, sequence number and kind-specific part, exactly as given) with
// its length and checksum. The appenders above build well-formed payloads in place; this one
// is for tests and tools that need records of every kind, sound or not, behind a valid checksum.
void append_frame(std::vector<char>& out, std::span<const char> payload);

}  // namespace kord::writelog
