#pragma once
// The memory limit at work: choosing it at start-up, the write gate's check, the count of
// refused writes and the log lines when the limit is reached and left.
//
// Log lines (target "kord::memory") come once per crossing, not once per refused write: "reached"
// when a write is first refused (or, between writes, when the watcher sees the mark passed),
// "below again" when the watcher sees the use back under the mark by a margin (so that a
// table hovering at the mark does not log every second).
//
// Thread-safe.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <thread>

#include "memory/gauge.h"

namespace kord::memory {

// The limit the server starts with: `setting` when given (0: none), otherwise 90 % of the
// cgroup's limit when there is one (`cgroup`), otherwise none. Logs the choice.
std::uint64_t choose_limit(std::optional<std::uint64_t> setting,
                           std::optional<std::uint64_t> cgroup);

// Sets the baseline to the process's resident size now and the limit as choose_limit picks it
// (with this process's cgroup). Call once, before the table is loaded.
void configure(std::optional<std::uint64_t> setting);

// The write gate for a write that would grow the table: true when it may go on; false (with
// the refusal counted, and "reached" logged if it is the first) at the write mark.
bool slow_admit_growth() noexcept;
inline bool admit_growth() noexcept { return !at_write_mark() || slow_admit_growth(); }

// Writes refused for memory since start.
std::uint64_t writes_refused();

// Looks at the use against the mark: logs a crossing not yet logged and, while at the mark,
// asks the allocator to give back the pages it keeps free (so that the resident size follows
// the account down). `replica`: the line says that the primary's stream is still
// applied.
void watch_once(bool replica);

// Calls watch_once every `period_ms` on a thread of its own until it is destroyed.
class Watcher {
 public:
  Watcher(bool replica, unsigned period_ms);

 private:
  std::jthread thread_;
};

}  // namespace kord::memory
