#pragma once
// The progress line drawn on standard error while a phase runs: the phase, how many of its
// queries the workers have taken so far out of the total, and the rate over the last interval.
//
// It is drawn only when the stream is a terminal, redrawn at most four times a second (the
// first time a quarter second after the phase starts, so short phases draw nothing), and
// erased when the phase ends, so the report below it reads as without it. Its own thread reads
// the count; the workers do nothing for it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace korbench {

// "SET 12345 / 100000, 81234 queries/sec": the text of one redraw.
std::string progress_text(std::string_view phase, std::size_t done, std::size_t total, double rate);

class ProgressLine {
 public:
  static constexpr std::chrono::milliseconds INTERVAL{250};

  // Starts drawing on `fd` if it is a terminal; `done` is read from the drawing thread and is
  // capped at `total`.
  ProgressLine(std::string phase, std::size_t total, std::function<std::size_t()> done, int fd);
  // Stops drawing and erases the line if one was drawn.
  ~ProgressLine();

  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

 private:
  void run();
  void write_out(std::string_view text) const;

  std::string phase_;
  std::size_t total_;
  std::function<std::size_t()> done_;
  int fd_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mu_
  bool drawn_ = false;     // touched only by the drawing thread until it is joined
  std::thread thread_;     // not started when fd_ is not a terminal
};

}  // namespace korbench
