/*
 * Draws a phase's progress from a separate thread, which wakes at each interval, works out the
 * rate since its last redraw and rewrites one terminal line. The destructor sets the stop flag
 * under the mutex, wakes the thread and joins it before erasing, so no redraw can follow the
 * erase. Without a terminal no thread starts and the destructor returns at once.
 */
#include "progress.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace korbench {

namespace {

// Back to the start of the line, then erase to its end.
constexpr std::string_view ERASE = "\r\x1b[K";

}  // namespace

std::string progress_text(std::string_view phase, std::size_t done, std::size_t total,
                          double rate) {
  // Infinite, NaN and negative rates show as 0, since converting them to an unsigned integer would
  // be undefined.
  const double shown = std::isfinite(rate) && rate > 0 ? std::round(rate) : 0.0;
  return std::string(phase) + " " + std::to_string(done) + " / " + std::to_string(total) + ", " +
         std::to_string(static_cast<unsigned long long>(shown)) + " queries/sec";
}

ProgressLine::ProgressLine(std::string phase, std::size_t total, std::function<std::size_t()> done,
                           int fd)
    : phase_(std::move(phase)), total_(total), done_(std::move(done)), fd_(fd) {
  if (::isatty(fd_) == 1) thread_ = std::thread(&ProgressLine::run, this);
}

ProgressLine::~ProgressLine() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
  if (drawn_) write_out(ERASE);
}

void ProgressLine::run() {
  using Clock = std::chrono::steady_clock;
  auto last_time = Clock::now();
  std::size_t last_done = 0;
  std::unique_lock lock(mu_);
  // The predicate also catches a stop set before the wait began, and spurious wakeups do not cause
  // a redraw.
  while (!wake_.wait_for(lock, INTERVAL, [this] { return stopping_; })) {
    const std::size_t done = std::min(done_(), total_);
    const auto now = Clock::now();
    const double seconds = std::chrono::duration<double>(now - last_time).count();
    const double rate = seconds > 0 ? static_cast<double>(done - last_done) / seconds : 0.0;
    last_time = now;
    last_done = done;
    write_out(std::string(ERASE) + progress_text(phase_, done, total_, rate));
    drawn_ = true;
  }
}

void ProgressLine::write_out(std::string_view text) const {
  while (!text.empty()) {
    ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a progress line is not worth an error
    // A write may take only part of the text, so the rest goes round again.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace korbench
