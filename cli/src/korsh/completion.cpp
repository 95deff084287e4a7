/*
 * Finds the action names that begin with a typed prefix and works out the text to insert after it.
 * completion_for builds on matching_actions, measures how far the matches agree, then adjusts case
 * and adds the closing space.
 */
#include "korsh/completion.h"

#include <algorithm>

namespace korsh {
namespace {

// Converts ASCII only, so the result does not depend on the process locale, which the line editor
// sets.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_nocase(std::string_view name, std::string_view prefix) {
  // std::equal reads prefix.size() characters from name without a bound of its own, so this check
  // must come first.
  if (prefix.size() > name.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), name.begin(),
                    [](char a, char b) { return lower(a) == lower(b); });
}

bool wants_lower_case(std::string_view prefix) {
  for (auto it = prefix.rbegin(); it != prefix.rend(); ++it) {
    if (*it >= 'a' && *it <= 'z') return true;
    if (*it >= 'A' && *it <= 'Z') return false;
  }
  return false;
}

}  // namespace

const std::vector<std::string_view> ACTION_NAMES = {
    "GET",  "SET",     "UPDATE", "DEL",     "HEYA", "EXISTS", "MSET",   "MGET",   "MUPDATE", "SSET",
    "SDEL", "SUPDATE", "DBSIZE", "FLUSHDB", "USET", "KEYLEN", "MKSNAP", "LSKEYS", "POP",
};

std::vector<std::string_view> matching_actions(std::string_view prefix) {
  std::vector<std::string_view> found;
  for (std::string_view name : ACTION_NAMES) {
    if (starts_with_nocase(name, prefix)) found.push_back(name);
  }
  return found;
}

std::string completion_for(std::string_view prefix) {
  const std::vector<std::string_view> found = matching_actions(prefix);
  if (found.empty()) return {};
  std::size_t common = found.front().size();
  for (std::string_view name : found) {
    std::size_t i = prefix.size();
    while (i < common && i < name.size() && name[i] == found.front()[i]) ++i;
    // The shared length can only shrink: for "s", SET starts it at 3 and SSET cuts it to 1, which
    // leaves nothing to insert.
    common = i;
  }
  std::string out(found.front().substr(prefix.size(), common - prefix.size()));
  if (wants_lower_case(prefix)) std::transform(out.begin(), out.end(), out.begin(), lower);
  if (found.size() == 1) out += ' ';
  return out;
}

}  // namespace korsh
