/*
 * Turns received bytes into responses: callers fill free_space() and commit, then take_response()
 * decodes the front packet and removes it, leaves it to wait for more bytes, or empties the
 * buffer.
 */
#include "korclient/receive_buffer.h"

#include <algorithm>
#include <cstring>

namespace korclient {

std::span<char> ReceiveBuffer::free_space() {
  // A full 4096-byte buffer doubles to 8192; resizing may move the storage, so spans and views
  // taken earlier become invalid.
  if (size_ == data_.size()) data_.resize(data_.size() + std::max(MIN_GROWTH, data_.size()));
  return {data_.data() + size_, data_.size() - size_};
}

void ReceiveBuffer::consume(std::size_t n) {
  n = std::min(n, size_);
  // Source and destination can overlap, which memmove allows and memcpy does not.
  std::memmove(data_.data(), data_.data() + n, size_ - n);
  size_ -= n;
  decoder_.reset();
}

std::optional<Response> take_response(ReceiveBuffer& buffer) {
  auto decoded = buffer.decode();
  if (decoded) {
    if (auto* single = std::get_if<Single>(&decoded->response)) {
      buffer.consume(decoded->consumed);
      return Response::item(std::move(single->element));
    }
    buffer.clear();
    return Response::invalid(PIPELINED_NOT_SUPPORTED);
  }
  switch (decoded.error()) {
    case DecodeError::Incomplete:
      // Bytes and decoder both stay as they are, so the next call resumes after more data is
      // committed.
      return std::nullopt;
    case DecodeError::BadFraming:
    case DecodeError::EmptyResponse:
    case DecodeError::TooDeep:
      buffer.clear();
      return Response::invalid();
    case DecodeError::BadNumber:
      buffer.clear();
      return Response::parse_error();
    case DecodeError::UnknownType:
      buffer.clear();
      return Response::unsupported_data_type();
  }
  return Response::invalid();
}

}  // namespace korclient
