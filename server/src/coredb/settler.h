#pragma once
// Settler: what settles the positions that answers are held for (see resp/output.h). A write's
// answer may wait for more than one cause: the write log's sync of its records, and the
// replicas' confirmations of its sequence number. Each cause has one settler, and the
// connection asks each settler of a held answer whether its position is settled, or to be told
// when it is. The connection then lets the answer go as written (every cause Done) or puts
// the answer of the first cause that Failed in its place.
//
// `since` is when the answer was held (right after its write took effect): a settler that
// gives up after a time counts from it; one that does not ignores it.
//
// Thread-safety: both calls from any thread; `done` runs on any thread (a settler's own, or
// the caller's when the position is settled already) and must only hand the news on.

#include <chrono>
#include <cstdint>
#include <functional>

namespace kord::coredb {

enum class Outcome : std::uint8_t { Pending, Done, Failed };

class Settler {
 public:
  using Clock = std::chrono::steady_clock;

  virtual Outcome outcome(std::uint64_t position, Clock::time_point since) = 0;
  // Runs `done` once outcome(position, since) is no longer Pending (at once when it is not).
  virtual void notify_settled(std::uint64_t position, Clock::time_point since,
                              std::move_only_function<void()> done) = 0;

 protected:
  ~Settler() = default;
};

}  // namespace kord::coredb
