#pragma once
// The server's loggers: one spdlog logger per target (a module path such as
// "kord::dbnet::connection"), all sharing one standard-error sink and the level filter read
// from KOR_LOG.
//
// Line format: "[2026-01-02T03:04:05Z INFO  kord::dbnet] message". Colour only when standard
// error is a terminal.

#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace kord::logging {

// Sets up the sink and the filter from the value of KOR_LOG (null or empty: "info").
// Call once at start, before any logger is used; later loggers pick up the same settings.
// Bad directives are reported on standard error and ignored.
void init(const char* kor_log);

// The logger of `target`, created on first use. Thread-safe; cache the reference.
spdlog::logger& get(std::string_view target);

}  // namespace kord::logging
