#pragma once
// BoardSeat: a plain connection's place on the load board (see load_board.h), which decides at
// the connection's request boundaries whether it moves to another worker.
//
// The seat keeps the connection's packets per read, averaged in sixteenths: two or more on
// average means the client pipelines, which the board weighs differently. A seat that was
// never given a board (TLS connections, the unit tests, or with the board turned off) never
// asks to move.
//
// Ownership and threads: belongs to one connection's task; boundary() on the thread of the
// worker the seat is counted on. Destroying a seat on a board takes the connection off it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "dbnet/load_board.h"

namespace kord::dbnet::connection {

class BoardSeat {
 public:
  BoardSeat() = default;
  ~BoardSeat() {
    if (board_) board_->left(worker_);
  }
  BoardSeat(const BoardSeat&) = delete;
  BoardSeat& operator=(const BoardSeat&) = delete;

  // Takes the seat the board counts on `worker` (see LoadBoard::place).
  void take(LoadBoard& board, std::size_t worker) {
    board_ = &board;
    worker_ = worker;
  }

  // At a request boundary after `answered` packets since the last read: the worker to move to
  // (the board counts the connection there already, and so does the seat), or nothing.
  std::optional<std::size_t> boundary(std::uint32_t answered) {
    if (!board_) return std::nullopt;
    packets_per_read_ = (3 * packets_per_read_ + 16 * std::min<std::uint32_t>(answered, 64)) / 4;
    SystemProbe probe{monotonic_ns()};
    auto target = board_->boundary(worker_, probe.now_ns, probe, packets_per_read_ >= 32);
    if (target) worker_ = *target;
    return target;
  }

 private:
  LoadBoard* board_ = nullptr;
  std::size_t worker_ = 0;
  std::uint32_t packets_per_read_ = 16;
};

}  // namespace kord::dbnet::connection
