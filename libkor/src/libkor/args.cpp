#define PCRE2_CODE_UNIT_WIDTH 8
#include "libkor/args.h"

#include <pcre2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "libkor/utf8.h"

namespace libkor {
namespace {

constexpr std::string_view PATTERN = R"(("[^"]*"|'[^']*'|[\S]+)+)";

// The compiled pattern, built on first use (thread-safe static initialisation) and then only
// read. UCP makes \S Unicode-aware (U+00A0 separates); MATCH_INVALID_UTF keeps bad bytes from
// being a match error.
const pcre2_code* regex() {
  static const pcre2_code* const code = [] {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* compiled =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(PATTERN.data()), PATTERN.size(),
                      PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
    if (compiled == nullptr) {
      // The pattern is a constant: failing here is a build defect, not a runtime condition.
      std::fputs("libkor: the argument pattern does not compile\n", stderr);
      std::abort();
    }
    pcre2_jit_compile(compiled, PCRE2_JIT_COMPLETE);  // optional speed-up; falls back silently
    return compiled;
  }();
  return code;
}

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

}  // namespace

std::vector<std::string> split_into_args(std::string_view typed) {
  // The matcher never lets an ill-formed byte into a match, which would drop it silently; as
  // text, it becomes U+FFFD, just as the server would store it.
  const std::string text = decode_utf8_lossy(typed);
  const std::string_view line = text;
  std::vector<std::string> args;
  const pcre2_code* code = regex();
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> match(
      pcre2_match_data_create_from_pattern(code, nullptr));
  const auto subject = reinterpret_cast<PCRE2_SPTR>(line.data());
  PCRE2_SIZE start = 0;
  while (start < line.size()) {
    const int rc = pcre2_match(code, subject, line.size(), start, 0, match.get(), nullptr);
    if (rc < 0) break;  // no further match (or a matcher limit): the rest is white space
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.get());
    const PCRE2_SIZE begin = ovector[0];
    const PCRE2_SIZE end = ovector[1];
    std::string arg(line.substr(begin, end - begin));
    std::erase(arg, '\'');
    std::erase(arg, '"');
    args.push_back(std::move(arg));
    // Every match holds at least one character, so the search always moves forward.
    start = end > start ? end : start + 1;
  }
  return args;
}

std::expected<korclient::Query, std::string_view> turn_into_query(std::string_view line) {
  korclient::Query query;
  for (const std::string& arg : split_into_args(line)) {
    if (auto pushed = query._push_arg(arg); !pushed) return std::unexpected(pushed.error());
  }
  return query;
}

std::expected<std::vector<std::uint8_t>, std::string_view> into_raw_query(std::string_view line) {
  auto query = turn_into_query(line);
  if (!query) return std::unexpected(query.error());
  const std::string packet = query->to_packet();
  return std::vector<std::uint8_t>(packet.begin(), packet.end());
}

}  // namespace libkor
