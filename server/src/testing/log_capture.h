#pragma once
// Test helper: records the lines logged under one target while it lives, in order and without
// line ends. Each line is formatted with `pattern` (spdlog's flags; "%v" is the bare message).
// With `level` set, the target logs from that level on while the capture lives and gets its
// previous level back afterwards. The most recent 256 lines are kept.
//
// Not thread-safe to create or destroy while the target logs from another thread; the lines
// themselves may be logged from any thread.

#include <spdlog/sinks/ringbuffer_sink.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.h"

namespace kord::testing {

class LogCapture {
 public:
  struct Options {
    const char* pattern = "%v";
    std::optional<spdlog::level::level_enum> level;
  };

  explicit LogCapture(std::string_view target) : LogCapture(target, Options{}) {}
  LogCapture(std::string_view target, Options options)
      : logger_(logging::get(target)), previous_(logger_.level()) {
    if (options.level) logger_.set_level(*options.level);
    sink_->set_pattern(options.pattern);
    logger_.sinks().push_back(sink_);
  }
  ~LogCapture() {
    logger_.sinks().pop_back();
    logger_.set_level(previous_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    auto lines = sink_->last_formatted();
    for (auto& line : lines) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    }
    return lines;
  }

 private:
  spdlog::logger& logger_;
  spdlog::level::level_enum previous_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
};

}  // namespace kord::testing
