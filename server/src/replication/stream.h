#pragma once
// The replication stream's messages, framed so that a reader tells a whole message from a torn
// or damaged one, as the write log's records are.
//
// Frame (integers little-endian):
//   u64 payload length L | u64 checksum (XXH3-64 of the payload seeded with L) | L payload bytes
// Payload: u8 type | the type's body.
//
//   replica -> primary
//     HELLO      u64 term | u64 history | u64 last applied sequence number (0: none)
//     CONFIRM    u64 position (every record up to it is applied)
//   primary -> replica
//     RESUME     u64 term | u64 history | u64 first sequence number that follows
//     FULL_COPY  u64 term | u64 history | u64 S: the image holds every change below S; the
//                records from S on follow the image | optionally u64 A: the replica's records
//                up to A are this primary's too, the ones after A are not (they are dropped)
//     CHUNK      entries, each u64 key length | key | u64 value length | value
//     COPY_END   u64 entries in the image | u64 E: the first number not yet drawn when the
//                image was read to its end (the table is exact once the records below E are in)
//     RECORDS    u64 term | whole write-log records (writelog/record.h), in sequence order; a
//                VOID record stands for a number whose write the primary took back
//     HEARTBEAT  u64 term | u64 last sequence number issued
//
// `history` names one line of sequence numbers: a primary that starts again without its write
// log begins a new one (numbers restart at 1), so a position is only meaningful with it.
// `term` is the term of the primary (RESUME, FULL_COPY, HEARTBEAT), the term the records were
// written in (RECORDS), or the term of the replica's last record (HELLO); 0 on a primary whose
// role never changed.
//
// Encoding appends to a caller's buffer and never fails. Decoding never trusts a length: a
// declared length above the reader's limit is damage at once, and bodies are checked against
// the bytes present.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "writelog/record.h"

namespace kord::replication {

enum class Type : std::uint8_t {
  Hello = 1,
  Confirm = 2,
  Resume = 3,
  FullCopy = 4,
  Chunk = 5,
  CopyEnd = 6,
  Records = 7,
  Heartbeat = 8,
};

inline constexpr std::size_t FRAME_HEADER = 16;
// What a primary accepts from a replica: HELLO is the largest.
inline constexpr std::size_t REPLICA_MESSAGE_MAX = 1 + 3 * 8;
// What a replica accepts from a primary: a chunk or a batch of records, or one entry that is
// larger on its own (a key and a value of up to half a gibibyte each).
inline constexpr std::size_t PRIMARY_MESSAGE_MAX = std::size_t{1} << 30;

struct Hello {
  std::uint64_t term;
  std::uint64_t history;
  std::uint64_t applied;
  bool operator==(const Hello&) const = default;
};
// RESUME and FULL_COPY.
struct Start {
  std::uint64_t term;
  std::uint64_t history;
  std::uint64_t seq;
  bool operator==(const Start&) const = default;
};
struct CopyEnd {
  std::uint64_t entries;
  std::uint64_t image_end;
  bool operator==(const CopyEnd&) const = default;
};
struct Heartbeat {
  std::uint64_t term;
  std::uint64_t last_issued;
  bool operator==(const Heartbeat&) const = default;
};

void append_hello(std::vector<char>& out, const Hello& m);
void append_confirm(std::vector<char>& out, std::uint64_t position);
void append_resume(std::vector<char>& out, const Start& m);
void append_full_copy(std::vector<char>& out, const Start& m);
void append_full_copy(std::vector<char>& out, const Start& m, std::uint64_t agreed);
void append_copy_end(std::vector<char>& out, const CopyEnd& m);
void append_heartbeat(std::vector<char>& out, const Heartbeat& m);

// A CHUNK built entry by entry: open, add entries, close.
std::size_t open_chunk(std::vector<char>& out);  // returns the frame's offset
void add_entry(std::vector<char>& out, std::string_view key, std::string_view value);
void close_chunk(std::vector<char>& out, std::size_t frame_at);
// The same for RECORDS: `records` holds whole write-log records.
void append_records(std::vector<char>& out, std::uint64_t term, std::span<const char> records);

enum class Decoded {
  Whole,      // a valid frame of `size` bytes
  Truncated,  // the bytes end inside the frame: read more
  Damaged,    // a wrong checksum, an empty payload, or a length above the reader's limit
};
struct Message {
  Type type{};
  std::span<const char> body;  // points into the decoded bytes
};
struct DecodeResult {
  Decoded status;
  std::size_t size = 0;  // Whole only
  Message message{};
};
DecodeResult decode(std::span<const char> bytes, std::size_t max_payload);

// The bodies; empty when the type or the size is wrong.
std::optional<Hello> hello_of(const Message& m);
std::optional<std::uint64_t> confirm_of(const Message& m);
std::optional<Start> resume_of(const Message& m);
std::optional<Start> full_copy_of(const Message& m);
// A FULL_COPY's A, when it has one.
std::optional<std::uint64_t> full_copy_agreed_of(const Message& m);
std::optional<CopyEnd> copy_end_of(const Message& m);
std::optional<Heartbeat> heartbeat_of(const Message& m);

// Calls fn(key, value) for every entry of a CHUNK; false (after calling fn for the whole
// entries before it) when an entry runs past the body.
template <typename Fn>
bool for_each_entry(const Message& m, Fn&& fn);
// Calls fn(record) for every record of a RECORDS message after its term, which goes to
// `term`; false when the body is short, a record in it is not whole, or fn returned false
// (it stops there).
template <typename Fn>
bool for_each_record(const Message& m, std::uint64_t& term, Fn&& fn);

namespace detail {
std::optional<std::uint64_t> u64_at(std::span<const char> body, std::size_t& at);
}

template <typename Fn>
bool for_each_entry(const Message& m, Fn&& fn) {
  if (m.type != Type::Chunk) return false;
  std::size_t at = 0;
  while (at < m.body.size()) {
    auto klen = detail::u64_at(m.body, at);
    if (!klen || *klen > m.body.size() - at) return false;
    std::string_view key(m.body.data() + at, static_cast<std::size_t>(*klen));
    at += key.size();
    auto vlen = detail::u64_at(m.body, at);
    if (!vlen || *vlen > m.body.size() - at) return false;
    std::string_view value(m.body.data() + at, static_cast<std::size_t>(*vlen));
    at += value.size();
    fn(key, value);
  }
  return true;
}

template <typename Fn>
bool for_each_record(const Message& m, std::uint64_t& term, Fn&& fn) {
  if (m.type != Type::Records) return false;
  std::size_t at = 0;
  auto t = detail::u64_at(m.body, at);
  if (!t) return false;
  term = *t;
  while (at < m.body.size()) {
    auto r = writelog::decode(m.body.subspan(at));
    if (r.status != writelog::Decoded::Whole) return false;
    if (!fn(r.record)) return false;
    at += r.size;
  }
  return true;
}

}  // namespace kord::replication
