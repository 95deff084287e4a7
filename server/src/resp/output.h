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
// The buffer's room counts against the memory limit (memory/gauge.h): it reports its capacity to
// the process's gauge, and a growth that would take the process past the limit is refused:
// the bytes that needed it are dropped and over_memory() turns true for good. The connection
// must then be closed without sending anything more (what is pending is no longer whole).
//
// Not thread-safe: a connection and its buffers belong to one task.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "memory/buffer.h"
#include "resp/writable.h"

namespace kord::resp {

// What a held answer may wait for (see hold_until).
enum class HoldCause : std::uint8_t { Log = 0, Replicas = 1 };
inline constexpr std::size_t HOLD_CAUSES = 2;
using HoldPositions = std::array<std::uint64_t, HOLD_CAUSES>;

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
  void flush_output() {
    ++flushes_;
    response_start_ = drained_ + (size_ - start_);
  }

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
  // Drops all pending bytes and every held answer (and, like consume, gives back an oversized
  // buffer).
  void clear();
  std::uint64_t flush_count() const { return flushes_; }
  // A growth was refused at the memory limit: close the connection.
  bool over_memory() const { return over_memory_; }

  // Held answers. A write's answer may have to wait before it leaves: for the write log to
  // sync its records (HoldCause::Log, a log position), for replicas to confirm its sequence
  // number (HoldCause::Replicas), or both; each cause has a settler (coredb/settler.h). An
  // action calls hold_until with each cause and position, and `since` (when its write took
  // effect, for a cause that gives up after a time); the dispatcher then marks that action's
  // answer (the pending bytes from `begin`, a pending().size() taken before the action ran, to
  // the end) with the highest position per cause its action held for. The response that holds
  // a held answer (from its first byte, the end of the previous response), and every byte
  // after it, must not be sent until every cause has settled: sendable() is what may leave
  // now. Once the first held answer is settled, release_first_held(true) lets it go; when a
  // cause failed, release_first_held(false, replacement) puts `replacement` in its place
  // first. Answers leave in order whatever happens to those before them.
  void hold_until(HoldCause cause, std::uint64_t position,
                  std::chrono::steady_clock::time_point since = {}) {
    auto& at = action_hold_[static_cast<std::size_t>(cause)];
    if (position > at) at = position;
    if (since > action_since_) action_since_ = since;
    ++holds_;
  }
  std::uint64_t hold_count() const { return holds_; }
  void mark_held_answer(std::size_t begin) {
    held_.push_back({std::max(response_start_, drained_), drained_ + begin,
                     drained_ + (size_ - start_), action_hold_, action_since_});
    action_hold_ = {};
    action_since_ = {};
  }
  bool holding() const { return held_head_ != held_.size(); }
  std::size_t held_count() const { return held_.size() - held_head_; }
  // The position the first held answer waits for by `cause`; 0 when it does not wait for it.
  // Precondition: holding().
  std::uint64_t first_held_position(HoldCause cause) const {
    return held_[held_head_].positions[static_cast<std::size_t>(cause)];
  }
  // When the first held answer's write took effect. Precondition: holding().
  std::chrono::steady_clock::time_point first_held_since() const {
    return held_[held_head_].since;
  }
  // The first held answer's own bytes, as its action wrote them. Precondition: holding().
  std::string_view first_held_answer() const {
    const Held& first = held_[held_head_];
    return pending().substr(static_cast<std::size_t>(first.begin - drained_),
                            static_cast<std::size_t>(first.end - first.begin));
  }
  void release_first_held(bool settled_well, std::string_view replacement = {});
  // The pending bytes before the first held answer.
  std::string_view sendable() const {
    if (!holding()) return pending();
    return pending().substr(0, static_cast<std::size_t>(held_[held_head_].stop - drained_));
  }

 private:
  // A held answer: where its response begins (nothing from there on leaves before it is
  // released), its own bytes, the position it waits for by each cause, and when its write took
  // effect. Offsets are counted from the
  // first byte this buffer ever held, so that draining and sliding the buffer leave them valid.
  struct Held {
    std::uint64_t stop;
    std::uint64_t begin;
    std::uint64_t end;
    HoldPositions positions;
    std::chrono::steady_clock::time_point since;
  };
  // False (and over_memory_ set) when the growth was refused at the memory limit.
  bool grow(std::size_t extra);
  void set_capacity(memory::Buffer data);
  void replace_held(const Held& answer, std::string_view replacement);

  memory::Buffer data_;
  std::size_t capacity_ = 0;
  std::size_t start_ = 0;
  std::size_t size_ = 0;
  std::uint64_t drained_ = 0;         // bytes consumed so far
  std::uint64_t response_start_ = 0;  // where the response being written begins
  std::uint64_t flushes_ = 0;
  bool over_memory_ = false;
  // The highest position per cause of the action being answered, and when it wrote.
  HoldPositions action_hold_{};
  std::chrono::steady_clock::time_point action_since_{};
  std::uint64_t holds_ = 0;
  // Held answers in output order; those before held_head_ are released (and dropped from time
  // to time, see release_first_held).
  std::vector<Held> held_;
  std::size_t held_head_ = 0;
};

}  // namespace kord::resp
