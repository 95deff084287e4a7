#pragma once
// Test helper: records the messages logged under one target while it lives.

#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "logging/log.h"

namespace kord::config::testing {

class LogCapture {
 public:
  explicit LogCapture(const char* target) : logger_(logging::get(target)) {
    sink_->set_pattern("%v");
    logger_.sinks().push_back(sink_);
  }
  ~LogCapture() { logger_.sinks().pop_back(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // In order, without line ends.
  std::vector<std::string> messages() const {
    auto lines = sink_->last_formatted();
    for (auto& line : lines) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    }
    return lines;
  }

 private:
  spdlog::logger& logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
};

}  // namespace kord::config::testing
