#pragma once
// A connection's receive buffer and the decoding step all connection types share.
//
// The buffer holds bytes received but not yet consumed; they persist between queries, so a
// second packet that arrived with the first is decoded by the next query without reading. The
// decoder of the packet at the front lives here too and keeps its place between reads, so an
// answer that arrives in many pieces is decoded in one pass. Owned by one connection; not
// thread-safe.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "korclient/decoder.h"
#include "korclient/response.h"

namespace korclient {

class ReceiveBuffer {
 public:
  static constexpr std::size_t INITIAL_CAPACITY = 4096;
  static constexpr std::size_t MIN_GROWTH = 64;

  ReceiveBuffer() : data_(INITIAL_CAPACITY) {}

  // Free space after the stored bytes; grows the storage by at least MIN_GROWTH first when the
  // buffer is full. Write received bytes there, then commit() how many arrived.
  std::span<char> free_space();
  void commit(std::size_t n) { size_ += n; }

  std::string_view contents() const { return {data_.data(), size_}; }
  std::size_t size() const { return size_; }
  // Drops the first n stored bytes; the rest moves to the front. Either way the decoder starts
  // over at the new front.
  void consume(std::size_t n);
  void clear() {
    size_ = 0;
    decoder_.reset();
  }

  // Decodes the packet at the front on from where the last call stopped (see ResponseDecoder).
  std::expected<Decoded, DecodeError> decode() { return decoder_.decode(contents()); }

 private:
  std::vector<char> data_;
  std::size_t size_ = 0;
  ResponseDecoder decoder_;
};

// Decodes the packet at the front of the buffer. Returns nothing when more bytes are needed;
// otherwise the response, having removed the consumed packet. Responses that cannot be trusted
// to leave a sane stream behind (invalid framing, an empty or pipelined packet, a bad number,
// an unknown type) empty the buffer, so the next query does not decode the same bytes again.
std::optional<Response> take_response(ReceiveBuffer& buffer);

}  // namespace korclient
