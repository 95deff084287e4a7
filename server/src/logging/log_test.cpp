// The KOR_LOG filter: which level each target ends up with.

#include "logging/log.h"

#include <gtest/gtest.h>

#include <string>

namespace kord::logging {
namespace {

using spdlog::level::level_enum;

struct FilterCase {
  const char* filter;
  const char* target;
  level_enum expected;
};

TEST(LogFilter, LevelsByTarget) {
  const FilterCase cases[] = {
      {nullptr, "kord::dbnet", spdlog::level::info},
      {"", "kord::dbnet", spdlog::level::info},
      {"debug", "kord::coredb", spdlog::level::debug},
      {"WARN", "kord::coredb", spdlog::level::warn},
      {"off", "kord::coredb", spdlog::level::off},
      // A target's directive reaches every target below it, and only those.
      {"info,kord::dbnet=trace", "kord::dbnet", spdlog::level::trace},
      {"info,kord::dbnet=trace", "kord::dbnet::connection", spdlog::level::trace},
      {"info,kord::dbnet=trace", "kord::dbnetwork", spdlog::level::info},
      {"info,kord::dbnet=trace", "kord::coredb", spdlog::level::info},
      // The longest matching target wins, whatever the order.
      {"kord::dbnet::tls=error,kord::dbnet=debug", "kord::dbnet::tls", spdlog::level::err},
      {"kord::dbnet=debug,kord::dbnet::tls=error", "kord::dbnet::tls", spdlog::level::err},
      {"kord::dbnet=debug,kord::dbnet::tls=error", "kord::dbnet::tcp", spdlog::level::debug},
      // A bare word that is no level is a target logged at every level.
      {"kord::config", "kord::config", spdlog::level::trace},
      {"kord::config", "kord::arbiter", spdlog::level::info},
      // Spaces around directives and empty directives are ignored; the last default wins.
      {" error , ,kord::arbiter=debug ", "kord::arbiter", spdlog::level::debug},
      {"error,warn", "kord::arbiter", spdlog::level::warn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.filter ? c.filter : "(none)") + " / " + c.target);
    init(c.filter);
    EXPECT_EQ(get(c.target).level(), c.expected);
  }
  init(nullptr);
}

TEST(LogFilter, BadDirectivesAreReportedAndIgnored) {
  for (const char* bad : {"kord::dbnet=loud", "=debug"}) {
    SCOPED_TRACE(bad);
    ::testing::internal::CaptureStderr();
    init((std::string("warn,") + bad).c_str());
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, std::string("warning: invalid logging directive '") + bad + "', ignoring it\n");
    EXPECT_EQ(get("kord::dbnet").level(), spdlog::level::warn);
  }
  init(nullptr);
}

// A logger made after init takes the filter too.
TEST(LogFilter, LaterLoggersTakeTheFilter) {
  init("kord::late=debug");
  EXPECT_EQ(get("kord::late::one").level(), spdlog::level::debug);
  init(nullptr);
  EXPECT_EQ(get("kord::late::one").level(), spdlog::level::info);
}

}  // namespace
}  // namespace kord::logging
