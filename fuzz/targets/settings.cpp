// The server's TOML settings file, parsed and checked, on arbitrary file contents.
//
// Properties checked besides the sanitizers':
//   - a refusal is a syntax or configuration error with a message (never an OS error: nothing
//     is read from disk);
//   - accepted settings keep their invariants: enabled save and snapshot intervals lie in
//     1 ..= MAX_DURATION_SECS;
//   - the accepted settings written out as a settings file read back as the same settings.

#include <toml++/toml.h>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>

#include "config/config.h"
#include "config/from_file.h"
#include "logging/log.h"
#include "support/check.h"

namespace {

using namespace kord::config;

std::int64_t as_toml(std::uint64_t n) {
  // Every value read from a file fitted in TOML's 64-bit signed integers.
  FUZZ_CHECK(n <= static_cast<std::uint64_t>(INT64_MAX));
  return static_cast<std::int64_t>(n);
}

toml::table ssl_table(const SslOpts& ssl, bool only) {
  return toml::table{{"key", ssl.key},
                     {"chain", ssl.chain},
                     {"port", static_cast<std::int64_t>(ssl.port)},
                     {"only", only}};
}

std::string write_settings(const ParsedConfig& cfg) {
  toml::table server{{"noart", cfg.noart}, {"maxclient", as_toml(cfg.maxcon)}};
  toml::table doc;
  std::visit(
      [&](const auto& ports) {
        using T = std::decay_t<decltype(ports)>;
        server.insert("host", ports.host.to_string());
        if constexpr (std::is_same_v<T, InsecureOnly>) {
          server.insert("port", static_cast<std::int64_t>(ports.port));
        } else if constexpr (std::is_same_v<T, SecureOnly>) {
          // The plain port is not used when only TLS is served, but the key is required.
          server.insert("port", static_cast<std::int64_t>(DEFAULT_PORT));
          doc.insert("ssl", ssl_table(ports.ssl, true));
        } else {
          server.insert("port", static_cast<std::int64_t>(ports.port));
          doc.insert("ssl", ssl_table(ports.ssl, false));
        }
      },
      cfg.ports);
  doc.insert("server", std::move(server));
  doc.insert("bgsave",
             toml::table{{"enabled", cfg.bgsave.enabled}, {"every", as_toml(cfg.bgsave.every)}});
  if (const auto& snap = cfg.snapshot.enabled) {
    doc.insert("snapshot", toml::table{{"every", as_toml(snap->every)},
                                       {"atmost", as_toml(snap->atmost)},
                                       {"failsafe", snap->failsafe}});
  }
  // Plain quoted strings only: the reader's default writer puts a text that starts with a line
  // end into a multi-line string, whose first line end any reader then drops.
  std::ostringstream out;
  out << toml::toml_formatter(doc, toml::format_flags::none);
  return out.str();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kord::logging::init("off");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = config_from_toml(text, "fuzz.toml");
  if (!cfg) {
    FUZZ_CHECK(cfg.error().kind == ConfigError::Kind::SyntaxError ||
               cfg.error().kind == ConfigError::Kind::ConfigurationError);
    FUZZ_CHECK(!cfg.error().message.empty());
    return 0;
  }
  if (cfg->bgsave.enabled) {
    FUZZ_CHECK(cfg->bgsave.every >= 1 && cfg->bgsave.every <= MAX_DURATION_SECS);
  }
  if (const auto& snap = cfg->snapshot.enabled) {
    FUZZ_CHECK(snap->every >= 1 && snap->every <= MAX_DURATION_SECS);
  }
  const std::string written = write_settings(*cfg);
  auto again = config_from_toml(written, "written.toml");
  if (!again) std::fprintf(stderr, "%s\n---\n%s\n", again.error().message.c_str(), written.c_str());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *cfg);
  return 0;
}
