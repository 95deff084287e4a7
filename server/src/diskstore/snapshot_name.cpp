#include "diskstore/snapshot_name.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace kord::diskstore {
namespace {

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// UTF so that the unescaped dot takes one whole character; no UCP, so \d stays ASCII;
// DOLLAR_ENDONLY so that a name ending in a line feed is not taken for a snapshot.
const pcre2_code* compiled_pattern() {
  static const std::unique_ptr<pcre2_code, CodeDeleter> code = [] {
    int err = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* compiled = pcre2_compile(
        reinterpret_cast<PCRE2_SPTR>(SNAP_MATCH), PCRE2_ZERO_TERMINATED,
        PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_DOLLAR_ENDONLY, &err, &offset, nullptr);
    if (compiled == nullptr) {
      // The pattern is a constant: failing to compile it is a build defect, not an input error.
      std::fprintf(stderr, "kord: the snapshot name pattern does not compile (error %d)\n", err);
      std::abort();
    }
    return std::unique_ptr<pcre2_code, CodeDeleter>(compiled);
  }();
  return code.get();
}

}  // namespace

bool matches_snap_pattern(std::string_view name) {
  const pcre2_code* code = compiled_pattern();
  std::unique_ptr<pcre2_match_data, MatchDeleter> match(
      pcre2_match_data_create_from_pattern(code, nullptr));
  if (!match) return false;
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(name.data()), name.size(), 0, 0,
                       match.get(), nullptr);
  return rc >= 0;
}

std::string snapshot_name_at(std::time_t when) {
  std::tm utc{};
  gmtime_r(&when, &utc);
  char buf[64];
  std::size_t len = std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S.snapshot", &utc);
  return std::string(buf, len);
}

}  // namespace kord::diskstore
