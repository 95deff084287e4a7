// The server's input buffer and query parser as a connection drives them: bytes from a client
// arrive in reads of any size, and after every read each whole packet at the front is parsed
// and consumed, until the parser asks for more bytes or refuses the rest.
//
// The first input byte chooses the buffer's first capacity and the sizes of the reads (0: one
// read); the rest is the stream. Properties checked besides the sanitizers':
//   - the packets that one whole read yields, fed again cut into reads (down to one byte per
//     read) give the same queries, leave nothing behind, and never get a refusal;
//   - whatever the stream, the buffer holds exactly the bytes received and not consumed.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dbnet/input_buffer.h"
#include "protocol/parser.h"
#include "support/check.h"
#include "support/encode_query.h"

namespace {

using kord::dbnet::InputBuffer;
using kord::protocol::ParseFailure;

// Read sizes, chosen by the first input byte: 0 is one read; with the high bit set every read
// is as small as allowed (one byte, for streams of a few hundred bytes); otherwise a small
// generator seeded by it picks sizes, so cuts fall everywhere. Longer streams are cut into at
// most about 256 reads, as the parser reads a packet from its start after every read.
class Reads {
 public:
  Reads(std::uint8_t seed, std::size_t stream)
      : state_(seed),
        whole_(seed == 0),
        smallest_((seed & 0x80) != 0),
        floor_(std::max<std::size_t>(1, stream / 256)) {}

  std::size_t next(std::size_t left) {
    if (whole_) return left;
    if (smallest_) return std::min(left, floor_);
    state_ = state_ * 1103515245u + 12345u;
    return std::min(left, floor_ * (1 + (state_ >> 16) % 64));
  }

 private:
  std::uint32_t state_;
  bool whole_;
  bool smallest_;
  std::size_t floor_;
};

struct Outcome {
  std::vector<std::string> queries;  // in their wire form
  std::size_t consumed = 0;          // bytes the queries took
  bool refused = false;              // the parser refused what followed them
};

// Parses every whole packet at the front, as the connection does after a read. A refusal
// empties the buffer, as the connection does after answering it.
bool drain(InputBuffer& buffer, Outcome& out) {
  while (!buffer.empty()) {
    const auto readable = buffer.readable();
    auto parsed = kord::protocol::parse(readable);
    if (!parsed) {
      if (parsed.error() == ParseFailure::Incomplete) return true;
      out.refused = true;
      buffer.clear();
      return false;
    }
    FUZZ_CHECK(parsed->consumed > 0 && parsed->consumed <= readable.size());
    out.queries.push_back(korvane::fuzz::encode_query(parsed->query));
    out.consumed += parsed->consumed;
    buffer.consume(parsed->consumed);
  }
  return true;
}

// Feeds the stream in reads until the end or the first refusal.
Outcome feed(std::string_view stream, std::uint8_t seed, std::size_t capacity) {
  InputBuffer buffer(capacity);
  Reads reads(seed, stream.size());
  Outcome out;
  std::size_t received = 0;
  while (received < stream.size()) {
    const auto room = buffer.prepare();
    FUZZ_CHECK(!room.empty());
    const std::size_t n = std::min(room.size(), reads.next(stream.size() - received));
    std::memcpy(room.data(), stream.data() + received, n);
    buffer.commit(n);
    received += n;
    if (!drain(buffer, out)) return out;
    FUZZ_CHECK(buffer.size() == received - out.consumed);
    FUZZ_CHECK(std::memcmp(buffer.readable().data(), stream.data() + out.consumed,
                           buffer.size()) == 0);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t seed = data[0];
  const std::size_t capacity = 1 + seed % 64;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  const Outcome whole = feed(stream, 0, stream.size() + 1);
  const Outcome cut = feed(stream.substr(0, whole.consumed), seed, capacity);
  FUZZ_CHECK(!cut.refused);
  FUZZ_CHECK(cut.consumed == whole.consumed);
  FUZZ_CHECK(cut.queries == whole.queries);

  // The whole stream in reads too, for what the sanitizers see; a refusal may come sooner or
  // later than in one read, as the byte after a packet decides only once it has arrived.
  feed(stream, seed, capacity);
  return 0;
}
