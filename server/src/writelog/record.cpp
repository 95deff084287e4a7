/*
 * Encodes records by appending frames to a caller's buffer and decodes them from raw bytes. Each
 * appender computes the full frame size first, so that open_frame grows the buffer once and fills
 * in length, kind and sequence number; the appender then writes its body, and seal_frame comes
 * last because the checksum covers the finished payload. decode goes the other way: length against
 * the bytes present, then kind and checksum, then the shape of the body.
 */
#include "writelog/record.h"

#include <xxhash.h>

#include <cstring>

#include "writelog/le64.h"

namespace kord::writelog {
namespace {

std::uint64_t checksum(const char* payload, std::uint64_t len) {
  return XXH3_64bits_withSeed(payload, static_cast<std::size_t>(len), len);
}

// Grows `out` by the whole frame and writes its kind and sequence number; returns where the
// kind-specific part starts.
char* open_frame(std::vector<char>& out, std::size_t payload, Kind kind, std::uint64_t seq) {
  // Kept as an offset, because the resize may move the buffer. The returned pointer likewise holds
  // only until `out` grows again.
  const std::size_t at = out.size();
  out.resize(at + FRAME_HEADER + payload);
  char* frame = out.data() + at;
  put_u64(frame, payload);
  frame[FRAME_HEADER] = static_cast<char>(kind);
  put_u64(frame + FRAME_HEADER + 1, seq);
  return frame + FRAME_HEADER + PAYLOAD_MIN;
}

// Finds the frame by counting back from the buffer's end, so it must run before anything else is
// appended. `frame_size` includes the 16 header bytes.
void seal_frame(std::vector<char>& out, std::size_t frame_size) {
  char* frame = out.data() + out.size() - frame_size;
  const std::uint64_t len = frame_size - FRAME_HEADER;
  put_u64(frame + 8, checksum(frame + FRAME_HEADER, len));
}

}  // namespace

// The extra 8 is the key length field: a 3-byte key and a 5-byte value take 16 + 9 + 8 + 3 + 5 =
// 41 bytes.
std::size_t put_size(std::size_t key_len, std::size_t value_len) {
  return FRAME_HEADER + PAYLOAD_MIN + 8 + key_len + value_len;
}
std::size_t del_size(std::size_t key_len) { return FRAME_HEADER + PAYLOAD_MIN + key_len; }
std::size_t clear_size() { return FRAME_HEADER + PAYLOAD_MIN; }
std::size_t synced_size() { return FRAME_HEADER + PAYLOAD_MIN + 8; }
std::size_t void_size() { return FRAME_HEADER + PAYLOAD_MIN; }

void append_put(std::vector<char>& out, std::uint64_t seq, std::string_view key,
                std::string_view value) {
  const std::size_t size = put_size(key.size(), value.size());
  char* body = open_frame(out, size - FRAME_HEADER, Kind::Put, seq);
  put_u64(body, key.size());
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!key.empty()) std::memcpy(body + 8, key.data(), key.size());
  if (!value.empty()) std::memcpy(body + 8 + key.size(), value.data(), value.size());
  seal_frame(out, size);
}

void append_del(std::vector<char>& out, std::uint64_t seq, std::string_view key) {
  const std::size_t size = del_size(key.size());
  char* body = open_frame(out, size - FRAME_HEADER, Kind::Del, seq);
  if (!key.empty()) std::memcpy(body, key.data(), key.size());
  seal_frame(out, size);
}

void append_clear(std::vector<char>& out, std::uint64_t seq) {
  open_frame(out, clear_size() - FRAME_HEADER, Kind::Clear, seq);
  seal_frame(out, clear_size());
}

void append_synced(std::vector<char>& out, std::uint64_t offset) {
  put_u64(open_frame(out, synced_size() - FRAME_HEADER, Kind::Synced, 0), offset);
  seal_frame(out, synced_size());
}

void append_void(std::vector<char>& out, std::uint64_t seq) {
  open_frame(out, void_size() - FRAME_HEADER, Kind::Void, seq);
  seal_frame(out, void_size());
}

DecodeResult decode(std::span<const char> bytes) {
  if (bytes.size() < FRAME_HEADER) return {Decoded::Truncated};
  const std::uint64_t len = get_u64(bytes.data());
  // Compared by subtraction, since FRAME_HEADER + len could wrap for a huge length; the check
  // above keeps the subtraction from wrapping.
  if (len > bytes.size() - FRAME_HEADER) return {Decoded::Truncated};
  const std::size_t size = FRAME_HEADER + static_cast<std::size_t>(len);
  // With a zero length this may point at the end of the bytes, so the condition below tests `len`
  // before it reads payload[0].
  const char* payload = bytes.data() + FRAME_HEADER;
  // The kind is looked at before the checksum is computed: replay searches damaged bytes for
  // whole frames at every offset, and most offsets fail this cheap test.
  if (len < PAYLOAD_MIN || payload[0] < static_cast<char>(Kind::Put) ||
      payload[0] > static_cast<char>(Kind::Void) ||
      get_u64(bytes.data() + 8) != checksum(payload, len)) {
    return {Decoded::Damaged, size};
  }
  Record r{static_cast<Kind>(payload[0]), get_u64(payload + 1), {}, {}};
  const char* body = payload + PAYLOAD_MIN;
  const std::size_t body_len = static_cast<std::size_t>(len) - PAYLOAD_MIN;
  switch (r.kind) {
    case Kind::Put: {
      if (body_len < 8) return {Decoded::Damaged, size};
      const std::uint64_t key_len = get_u64(body);
      // A key length equal to the remainder is fine and leaves an empty value.
      if (key_len > body_len - 8) return {Decoded::Damaged, size};
      r.key = {body + 8, static_cast<std::size_t>(key_len)};
      r.value = {body + 8 + key_len, body_len - 8 - static_cast<std::size_t>(key_len)};
      break;
    }
    case Kind::Del:
      r.key = {body, body_len};
      break;
    case Kind::Clear:
    case Kind::Void:
      if (body_len != 0) return {Decoded::Damaged, size};
      break;
    case Kind::Synced:
      // append_synced writes sequence number 0, so any other number here marks the payload as
      // malformed.
      if (body_len != 8 || r.seq != 0) return {Decoded::Damaged, size};
      r.synced_to = get_u64(body);
      break;
    default:
      return {Decoded::Damaged, size};
  }
  return {Decoded::Whole, size, r};
}

// `payload` must not point into `out`, because the resize may move those bytes before they are
// copied.
void append_frame(std::vector<char>& out, std::span<const char> payload) {
  const std::size_t at = out.size();
  out.resize(at + FRAME_HEADER + payload.size());
  put_u64(out.data() + at, payload.size());
  if (!payload.empty()) std::memcpy(out.data() + at + FRAME_HEADER, payload.data(), payload.size());
  seal_frame(out, FRAME_HEADER + payload.size());
}

}  // namespace kord::writelog
