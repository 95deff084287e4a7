#include "libkor/utf8.h"

#include <cstdint>
#include <cstring>

namespace libkor {
namespace {

using Byte = unsigned char;

constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Eight bytes at once are all ASCII: the common case for keys, values and action names.
bool ascii_word(const Byte* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return (word & HIGH_BITS) == 0;
}

// What a lead byte allows: the full sequence length (0: the byte never starts one) and the
// range of the second byte. The narrowed second-byte ranges are what exclude overlong forms
// (E0, F0), surrogates (ED) and code points above U+10FFFF (F4).
struct Lead {
  std::size_t length;
  Byte low;
  Byte high;
};

Lead classify(Byte b) {
  if (b < 0xC2) return {0, 0, 0};  // continuation bytes and the overlong leads C0, C1
  if (b < 0xE0) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b < 0xF0) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b < 0xF4) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// The outcome at a non-ASCII byte: either a well-formed sequence of `valid` bytes, or an
// ill-formed maximal subpart of `invalid` bytes (at least 1) to replace as one unit.
struct Step {
  std::size_t valid;
  std::size_t invalid;
};

Step scan_sequence(const Byte* p, std::size_t available) {
  const Lead lead = classify(p[0]);
  if (lead.length == 0) return {0, 1};
  std::size_t taken = 1;
  if (taken < available && p[1] >= lead.low && p[1] <= lead.high) {
    taken = 2;
    while (taken < lead.length && taken < available && (p[taken] & 0xC0) == 0x80) ++taken;
  }
  if (taken == lead.length) return {taken, 0};
  return {0, taken};
}

// Length of the well-formed prefix of p[0, n); with `out` set, that prefix is copied there too,
// in the same pass.
std::size_t scan_valid(const Byte* p, std::size_t n, char* out) {
  std::size_t i = 0;
  while (i < n) {
    if (n - i >= 8 && ascii_word(p + i)) {
      if (out) std::memcpy(out + i, p + i, 8);
      i += 8;
      continue;
    }
    std::size_t length = 1;
    if (p[i] >= 0x80) {
      const Step step = scan_sequence(p + i, n - i);
      if (step.valid == 0) return i;
      length = step.valid;
    }
    if (out) std::memcpy(out + i, p + i, length);
    i += length;
  }
  return n;
}

// Walks p[0, n) as well-formed runs and replaced subparts; `emit` receives each piece of
// output in order.
template <typename Emit>
void decode_pieces(const Byte* p, std::size_t n, Emit&& emit) {
  std::size_t i = 0;
  while (i < n) {
    const std::size_t run = scan_valid(p + i, n - i, nullptr);
    if (run > 0) {
      emit(reinterpret_cast<const char*>(p + i), run);
      i += run;
      continue;
    }
    emit(REPLACEMENT.data(), REPLACEMENT.size());
    i += scan_sequence(p + i, n - i).invalid;
  }
}

// True when every byte is ASCII, which is the case for nearly every key and action name: such
// text needs no decoding and is copied as it is.
bool all_ascii(const Byte* p, std::size_t n) {
  std::size_t i = 0;
  for (; n - i >= 8; i += 8) {
    if (!ascii_word(p + i)) return false;
  }
  Byte high = 0;
  for (; i < n; ++i) high |= p[i];
  return high < 0x80;
}

}  // namespace

std::size_t valid_utf8_prefix(std::string_view bytes) {
  return scan_valid(reinterpret_cast<const Byte*>(bytes.data()), bytes.size(), nullptr);
}

bool is_valid_utf8(std::string_view text) { return valid_utf8_prefix(text) == text.size(); }

std::string decode_utf8_lossy(std::string_view bytes) {
  const auto* src = reinterpret_cast<const Byte*>(bytes.data());
  const std::size_t n = bytes.size();
  if (all_ascii(src, n)) return std::string(bytes);
  std::string text;
  std::size_t valid = 0;
  // The size handed to the callback is not used: this standard library passes the capacity
  // there, which can exceed the size asked for.
  text.resize_and_overwrite(n, [&](char* out, std::size_t) {
    valid = scan_valid(src, n, out);
    return valid;
  });
  if (valid == n) return text;

  // Ill-formed input: size the rest first so the result is allocated once, exactly.
  std::size_t tail_size = 0;
  decode_pieces(src + valid, n - valid, [&](const char*, std::size_t len) { tail_size += len; });
  std::string fixed;
  const std::size_t total = valid + tail_size;
  fixed.resize_and_overwrite(total, [&](char* out, std::size_t) {
    std::memcpy(out, text.data(), valid);
    char* at = out + valid;
    decode_pieces(src + valid, n - valid, [&](const char* piece, std::size_t len) {
      std::memcpy(at, piece, len);
      at += len;
    });
    return total;
  });
  return fixed;
}

}  // namespace libkor
