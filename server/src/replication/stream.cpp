/*
 * Builds and reads the stream's frames in caller-owned memory. Encoding opens a frame with room
 * for its header, appends the body, and seals it last, once the length is known. Reading goes the
 * other way: decode() checks the frame and yields a message that views the input, and the *_of
 * functions turn that message into numbers when both type and body size fit. Nothing here keeps
 * state between calls.
 */
#include "replication/stream.h"

#include <xxhash.h>

#include <array>
#include <cstring>
#include <initializer_list>

#include "writelog/le64.h"

namespace kord::replication {
namespace {

using writelog::get_u64;
using writelog::put_u64;

// The length is the seed, so a damaged length that still fits the bytes present also gives another
// checksum, not just a shorter payload.
std::uint64_t checksum(const char* payload, std::uint64_t len) {
  return XXH3_64bits_withSeed(payload, static_cast<std::size_t>(len), len);
}

// Grows `out` by a frame header and the type byte; returns the frame's offset.
std::size_t open_frame(std::vector<char>& out, Type type) {
  // An offset, not a pointer, because later appends may move the buffer. The header stays zero
  // until seal_frame() fills it.
  const std::size_t at = out.size();
  out.resize(at + FRAME_HEADER + 1);
  out[at + FRAME_HEADER] = static_cast<char>(type);
  return at;
}

void add_u64(std::vector<char>& out, std::uint64_t v) {
  const std::size_t at = out.size();
  out.resize(at + 8);
  put_u64(out.data() + at, v);
}

// Writes the length and checksum of the frame that starts at `at` and runs to the end.
void seal_frame(std::vector<char>& out, std::size_t at) {
  char* frame = out.data() + at;
  // Everything after the header counts as payload, so a frame must be sealed before the next one
  // is opened. A HELLO at offset 0 ends at 41: 41 - 0 - 16 = 25, the type byte and three numbers.
  const std::uint64_t len = out.size() - at - FRAME_HEADER;
  put_u64(frame, len);
  put_u64(frame + 8, checksum(frame + FRAME_HEADER, len));
}

void append_fixed(std::vector<char>& out, Type type, std::initializer_list<std::uint64_t> vs) {
  const std::size_t at = open_frame(out, type);
  for (auto v : vs) add_u64(out, v);
  seal_frame(out, at);
}

// The body of a fixed-size message, read as `n` numbers.
template <std::size_t N>
std::optional<std::array<std::uint64_t, N>> fixed_of(const Message& m, Type type) {
  // The exact size keeps the reads below inside the body, and tells apart messages of one type
  // with different counts of numbers.
  if (m.type != type || m.body.size() != N * 8) return std::nullopt;
  std::array<std::uint64_t, N> vs;
  for (std::size_t i = 0; i < N; ++i) vs[i] = get_u64(m.body.data() + 8 * i);
  return vs;
}

}  // namespace

namespace detail {
// Needs `at` <= body.size(), or the subtraction wraps. `at` moves only on success, so it stays
// within the body.
std::optional<std::uint64_t> u64_at(std::span<const char> body, std::size_t& at) {
  if (body.size() - at < 8) return std::nullopt;
  const std::uint64_t v = get_u64(body.data() + at);
  at += 8;
  return v;
}
}  // namespace detail

void append_hello(std::vector<char>& out, const Hello& m) {
  append_fixed(out, Type::Hello, {m.term, m.history, m.applied});
}
void append_confirm(std::vector<char>& out, std::uint64_t position) {
  append_fixed(out, Type::Confirm, {position});
}
void append_resume(std::vector<char>& out, const Start& m) {
  append_fixed(out, Type::Resume, {m.term, m.history, m.seq});
}
void append_full_copy(std::vector<char>& out, const Start& m) {
  append_fixed(out, Type::FullCopy, {m.term, m.history, m.seq});
}
// The fourth number makes the body 32 bytes instead of 24, which is how the reader knows that
// `agreed` is present.
void append_full_copy(std::vector<char>& out, const Start& m, std::uint64_t agreed) {
  append_fixed(out, Type::FullCopy, {m.term, m.history, m.seq, agreed});
}
void append_copy_end(std::vector<char>& out, const CopyEnd& m) {
  append_fixed(out, Type::CopyEnd, {m.entries, m.image_end});
}
void append_heartbeat(std::vector<char>& out, const Heartbeat& m) {
  append_fixed(out, Type::Heartbeat, {m.term, m.last_issued});
}

std::size_t open_chunk(std::vector<char>& out) { return open_frame(out, Type::Chunk); }

void add_entry(std::vector<char>& out, std::string_view key, std::string_view value) {
  const std::size_t at = out.size();
  // Two lengths of 8 bytes each plus the contents: "k" with "vv" takes 16 + 1 + 2 = 19 bytes.
  out.resize(at + 16 + key.size() + value.size());
  char* p = out.data() + at;
  put_u64(p, key.size());
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!key.empty()) std::memcpy(p + 8, key.data(), key.size());
  p += 8 + key.size();
  put_u64(p, value.size());
  if (!value.empty()) std::memcpy(p + 8, value.data(), value.size());
}

void close_chunk(std::vector<char>& out, std::size_t frame_at) { seal_frame(out, frame_at); }

// `records` must not point into `out`, whose storage may move as the frame grows.
void append_records(std::vector<char>& out, std::uint64_t term, std::span<const char> records) {
  const std::size_t at = open_frame(out, Type::Records);
  add_u64(out, term);
  out.insert(out.end(), records.begin(), records.end());
  seal_frame(out, at);
}

DecodeResult decode(std::span<const char> bytes, std::size_t max_payload) {
  // The length is judged before anything waits for the bytes it announces.
  if (bytes.size() >= 8 && get_u64(bytes.data()) > max_payload) return {Decoded::Damaged};
  if (bytes.size() < FRAME_HEADER) return {Decoded::Truncated};
  const std::uint64_t len = get_u64(bytes.data());
  // The header is known to be present, so the subtraction cannot wrap; adding the header to `len`
  // instead could overflow.
  if (len > bytes.size() - FRAME_HEADER) return {Decoded::Truncated};
  const char* payload = bytes.data() + FRAME_HEADER;
  // Refusing length 0 also guarantees that the type byte read below exists.
  if (len == 0 || get_u64(bytes.data() + 8) != checksum(payload, len)) return {Decoded::Damaged};
  const auto size = FRAME_HEADER + static_cast<std::size_t>(len);
  // The type byte is cast unchecked; an unknown value matches none of the readers. The body is a
  // view, valid as long as the caller's bytes stay in place.
  return {Decoded::Whole, size,
          Message{static_cast<Type>(payload[0]), bytes.subspan(FRAME_HEADER + 1, len - 1)}};
}

std::optional<Hello> hello_of(const Message& m) {
  auto v = fixed_of<3>(m, Type::Hello);
  if (!v) return std::nullopt;
  return Hello{(*v)[0], (*v)[1], (*v)[2]};
}
std::optional<std::uint64_t> confirm_of(const Message& m) {
  auto v = fixed_of<1>(m, Type::Confirm);
  if (!v) return std::nullopt;
  return (*v)[0];
}
std::optional<Start> resume_of(const Message& m) {
  auto v = fixed_of<3>(m, Type::Resume);
  if (!v) return std::nullopt;
  return Start{(*v)[0], (*v)[1], (*v)[2]};
}
std::optional<Start> full_copy_of(const Message& m) {
  // Both forms give the same Start; full_copy_agreed_of() reads the fourth number from the longer
  // one.
  if (auto v = fixed_of<3>(m, Type::FullCopy)) return Start{(*v)[0], (*v)[1], (*v)[2]};
  if (auto v = fixed_of<4>(m, Type::FullCopy)) return Start{(*v)[0], (*v)[1], (*v)[2]};
  return std::nullopt;
}
std::optional<std::uint64_t> full_copy_agreed_of(const Message& m) {
  auto v = fixed_of<4>(m, Type::FullCopy);
  if (!v) return std::nullopt;
  return (*v)[3];
}
std::optional<CopyEnd> copy_end_of(const Message& m) {
  auto v = fixed_of<2>(m, Type::CopyEnd);
  if (!v) return std::nullopt;
  return CopyEnd{(*v)[0], (*v)[1]};
}
std::optional<Heartbeat> heartbeat_of(const Message& m) {
  auto v = fixed_of<2>(m, Type::Heartbeat);
  if (!v) return std::nullopt;
  return Heartbeat{(*v)[0], (*v)[1]};
}

}  // namespace kord::replication
