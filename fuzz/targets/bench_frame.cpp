// kor-bench's response framer, which finds where one answer ends without decoding it, on
// arbitrary bytes from a server the tool may not trust.
//
// Properties checked besides the sanitizers':
//   - a complete frame never claims bytes beyond the buffer, and the frame alone is complete
//     with the same length: what follows it never changes where it ends;
//   - every proper prefix of a complete frame is incomplete (a worker keeps reading instead of
//     taking part of an answer for all of it);
//   - a malformed buffer stays malformed when more bytes arrive;
//   - a framer that keeps its place across reads, fed the bytes one at a time or in pieces of
//     sizes the bytes themselves choose, gives its first verdict where a fresh scan first
//     gives one, and the same verdict: the whole buffer's, when that is a complete frame;
//   - the framer agrees with the client library's decoder: a packet the decoder reads whole is
//     one complete frame of the same length.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "framer.h"
#include "korclient/decoder.h"
#include "support/check.h"

namespace {

using korbench::FrameScan;
using korbench::FrameStatus;
using korbench::ResponseFramer;
using korbench::scan_response;

// Frames up to this size are scanned afresh at every length (each scan reads from the start);
// longer ones at this many lengths spread over them, the last few included.
constexpr std::size_t EVERY_PREFIX_UP_TO = 1024;

void check_prefixes(std::string_view frame) {
  const std::size_t step = frame.size() <= EVERY_PREFIX_UP_TO ? 1 : frame.size() / 256;
  for (std::size_t n = 0; n < frame.size(); n += step) {
    FUZZ_CHECK(scan_response(frame.substr(0, n)).status == FrameStatus::Incomplete);
  }
  for (std::size_t n = frame.size() > 8 ? frame.size() - 8 : 0; n < frame.size(); ++n) {
    FUZZ_CHECK(scan_response(frame.substr(0, n)).status == FrameStatus::Incomplete);
  }
}

bool same(const FrameScan& a, const FrameScan& b) {
  return a.status == b.status && a.length == b.length;
}

// Feeds one framer growing prefixes of the bytes, each `piece(length so far)` bytes longer than
// the last, as a worker's reads would fill its buffer, up to the first verdict. Checks it
// against a fresh scan of the same prefix and against `whole`, the fresh scan of all the bytes.
template <class Piece>
void check_resumed(std::string_view bytes, const FrameScan& whole, Piece piece) {
  ResponseFramer framer;
  std::size_t before = 0;  // the length of the last piece that left it incomplete
  std::size_t n = 0;
  FrameScan verdict{FrameStatus::Incomplete, 0};
  while (n < bytes.size()) {
    before = n;
    n = std::min(bytes.size(), n + piece(n));
    verdict = framer.scan(bytes.substr(0, n));
    if (verdict.status != FrameStatus::Incomplete) break;
  }
  FUZZ_CHECK(same(verdict, scan_response(bytes.substr(0, n))));
  if (verdict.status != FrameStatus::Incomplete) {
    FUZZ_CHECK(scan_response(bytes.substr(0, before)).status == FrameStatus::Incomplete);
  }
  if (whole.status == FrameStatus::Complete) FUZZ_CHECK(same(verdict, whole));
  if (whole.status == FrameStatus::Malformed) FUZZ_CHECK(verdict.status == FrameStatus::Malformed);
  if (whole.status == FrameStatus::Incomplete) {
    FUZZ_CHECK(verdict.status == FrameStatus::Incomplete);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto scan = scan_response(bytes);

  if (scan.status == FrameStatus::Complete) {
    FUZZ_CHECK(scan.length > 0 && scan.length <= bytes.size());
    const std::string_view frame = bytes.substr(0, scan.length);
    const auto alone = scan_response(frame);
    FUZZ_CHECK(alone.status == FrameStatus::Complete && alone.length == scan.length);
    check_prefixes(frame);
  } else {
    FUZZ_CHECK(scan.length == 0);
  }
  if (scan.status == FrameStatus::Malformed) {
    std::string longer(bytes);
    longer += "*1\n+1\na\n";
    FUZZ_CHECK(scan_response(longer).status == FrameStatus::Malformed);
  }

  check_resumed(bytes, scan, [](std::size_t) { return std::size_t{1}; });
  // Pieces of 1 to 16 bytes: a read may end anywhere, several steps of the framing apart.
  check_resumed(bytes, scan, [&](std::size_t at) {
    return std::size_t{1} + static_cast<std::uint8_t>(bytes[at]) % 16;
  });

  auto decoded = korclient::Parser(bytes).parse();
  if (decoded) {
    FUZZ_CHECK(scan.status == FrameStatus::Complete && scan.length == decoded->consumed);
  }
  return 0;
}
