#include "logging/log.h"

#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>

namespace kord::logging {
namespace {

// Prints the level as five upper-case columns ("INFO ", "WARN "), where spdlog's own %l would
// print "warning".
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    static constexpr std::string_view NAMES[] = {"TRACE", "DEBUG", "INFO ", "WARN ",
                                                 "ERROR", "ERROR", "OFF  "};
    auto name = NAMES[static_cast<int>(msg.level)];
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  static const std::map<std::string_view, spdlog::level::level_enum> LEVELS = {
      {"off", spdlog::level::off},     {"error", spdlog::level::err},
      {"warn", spdlog::level::warn},   {"info", spdlog::level::info},
      {"debug", spdlog::level::debug}, {"trace", spdlog::level::trace}};
  std::string lower(text);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = LEVELS.find(lower);
  if (it == LEVELS.end()) return std::nullopt;
  return it->second;
}

struct Registry {
  std::mutex mutex;
  spdlog::sink_ptr sink;
  spdlog::level::level_enum default_level = spdlog::level::info;
  // target prefix -> level; the longest matching prefix wins
  std::vector<std::pair<std::string, spdlog::level::level_enum>> directives;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;

  spdlog::level::level_enum level_for(std::string_view target) const {
    auto level = default_level;
    std::size_t best = 0;
    for (const auto& [prefix, lvl] : directives) {
      bool matches = target.starts_with(prefix) &&
                     (target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::");
      if (matches && prefix.size() >= best) {
        best = prefix.size();
        level = lvl;
      }
    }
    return level;
  }

  void ensure_sink() {
    if (sink) return;
    auto colour_sink = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(
        isatty(STDERR_FILENO) ? spdlog::color_mode::always : spdlog::color_mode::never);
    auto formatter = std::make_unique<spdlog::pattern_formatter>(
        spdlog::pattern_time_type::utc, std::string("\n"));
    formatter->add_flag<LevelFlag>('*').set_pattern("[%Y-%m-%dT%H:%M:%SZ %^%*%$ %n] %v");
    colour_sink->set_formatter(std::move(formatter));
    sink = std::move(colour_sink);
  }
};

Registry& registry() {
  static Registry instance;
  return instance;
}

// The filter is read here rather than by spdlog::cfg::helpers::load_levels, whose syntax looks
// the same but whose meaning differs: it sets levels for exact logger names in spdlog's global
// registry (these loggers are not registered there, and "kord::dbnet=trace" must reach every
// target below kord::dbnet), drops a bare word that is no level instead of logging that target
// at every level, ignores unknown levels without a warning, and ignores a whole filter longer
// than 512 bytes.
void parse_filter(Registry& reg, std::string_view filter) {
  while (!filter.empty()) {
    auto comma = filter.find(',');
    auto part = filter.substr(0, comma);
    filter = comma == std::string_view::npos ? std::string_view{} : filter.substr(comma + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(part)) {
        reg.default_level = *level;
      } else {
        // A bare word that is no level names a target to log at every level.
        reg.directives.emplace_back(std::string(part), spdlog::level::trace);
      }
      continue;
    }
    auto target = part.substr(0, eq);
    auto level = parse_level(part.substr(eq + 1));
    if (target.empty() || !level) {
      std::fprintf(stderr, "warning: invalid logging directive '%.*s', ignoring it\n",
                   static_cast<int>(part.size()), part.data());
      continue;
    }
    reg.directives.emplace_back(std::string(target), *level);
  }
}

}  // namespace

void init(const char* kor_log) {
  auto& reg = registry();
  std::lock_guard guard(reg.mutex);
  reg.ensure_sink();
  reg.directives.clear();
  reg.default_level = spdlog::level::info;
  if (kor_log && *kor_log) parse_filter(reg, kor_log);
  for (auto& [name, logger] : reg.loggers) logger->set_level(reg.level_for(name));
}

spdlog::logger& get(std::string_view target) {
  auto& reg = registry();
  std::lock_guard guard(reg.mutex);
  if (auto it = reg.loggers.find(target); it != reg.loggers.end()) return *it->second;
  reg.ensure_sink();
  auto logger = std::make_shared<spdlog::logger>(std::string(target), reg.sink);
  logger->set_level(reg.level_for(target));
  logger->flush_on(spdlog::level::trace);
  auto& ref = *logger;
  reg.loggers.emplace(std::string(target), std::move(logger));
  return ref;
}

}  // namespace kord::logging
