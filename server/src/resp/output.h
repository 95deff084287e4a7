#pragma once
// ProtocolConnectionExt: the output side of a client connection as the engine sees it.
//
// Every write appends to the connection's output buffer and cannot fail; the buffer starts at
// 8192 bytes and grows for large answers. `flush_output` marks the end of a response: the
// connection that owns this object sends the buffered bytes when no further complete packet is
// waiting in its input (several answers to packets that arrived together may leave in one
// write; the bytes are the same). I/O errors therefore surface at the connection's own write,
// never inside an action.
//
// Not thread-safe: a connection and its buffers belong to one task.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "resp/writable.h"

namespace kord::resp {

class ProtocolConnectionExt {
 public:
  static constexpr std::size_t INITIAL_CAPACITY = 8192;

  ProtocolConnectionExt();
  ProtocolConnectionExt(const ProtocolConnectionExt&) = delete;
  ProtocolConnectionExt& operator=(const ProtocolConnectionExt&) = delete;

  // "*1\n"
  void write_simple_query_header() { append("*1\n"); }
  // '&', n in decimal, LF
  void write_array_length(std::uint64_t n);
  // '_', n in decimal, LF
  void write_flat_array_header(std::uint64_t n);
  // Whatever the item's encoding is (see writable.h).
  template <Writable T>
  void write_response(const T& item) {
    item.write(*this);
  }
  // Ends one response; counted so that tests and the connection can see it.
  void flush_output() { ++flushes_; }

  // Raw append of bytes; the building block of every write above.
  void append(std::string_view bytes);
  void append(char byte);
  void append_decimal(std::uint64_t n);

  // What has been written and not yet drained; valid until the next append or consume.
  std::string_view pending() const { return {data_.get() + start_, size_ - start_}; }
  bool empty() const { return size_ == start_; }
  // Drops the first n pending bytes (after the connection has sent them); n larger than what
  // is pending drops everything. Once nothing is pending, a buffer that grew far beyond its
  // initial size for one large answer is given back and starts again at INITIAL_CAPACITY.
  // Invalidates views returned by pending().
  void consume(std::size_t n);
  // Drops all pending bytes (and, like consume, gives back an oversized buffer).
  void clear() { consume(size_ - start_); }
  std::uint64_t flush_count() const { return flushes_; }

  // Answers held for the write log. An action whose write was logged calls hold_for_log with
  // the record's log position; the dispatcher then marks that action's answer (the pending
  // bytes from `begin`, a pending().size() taken before the action ran, to the end). The
  // connection must not send any pending byte while log_hold() is set: it waits until the
  // log has synced that position, and if the sync failed, replaces every marked answer with
  // `replacement` (fail_held_answers); then release_log_hold(). Offsets are counted within the
  // pending bytes, which nothing drains while a hold is set.
  void hold_for_log(std::uint64_t position) {
    if (position > log_hold_) log_hold_ = position;
    ++log_holds_;
  }
  std::uint64_t log_hold() const { return log_hold_; }
  std::uint64_t log_hold_count() const { return log_holds_; }
  void mark_held_answer(std::size_t begin) { held_.push_back({begin, size_ - start_}); }
  void fail_held_answers(std::string_view replacement);
  void release_log_hold() {
    log_hold_ = 0;
    held_.clear();
  }

 private:
  struct Span {
    std::size_t begin;
    std::size_t end;
  };
  void grow(std::size_t extra);

  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t start_ = 0;
  std::size_t size_ = 0;
  std::uint64_t flushes_ = 0;
  std::uint64_t log_hold_ = 0;
  std::uint64_t log_holds_ = 0;
  std::vector<Span> held_;
};

}  // namespace kord::resp
