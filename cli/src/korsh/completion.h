#pragma once
// Completion of action names for the line editor's Tab key.

#include <string>
#include <string_view>
#include <vector>

namespace korsh {

// The nineteen action names, upper case.
extern const std::vector<std::string_view> ACTION_NAMES;

// The action names that start with `prefix`, compared without regard to ASCII case, in the
// order of ACTION_NAMES.
std::vector<std::string_view> matching_actions(std::string_view prefix);

// What Tab inserts after `prefix`: the longest common continuation of every match, in lower
// case when the last letter typed is lower case (upper case otherwise), followed by a space
// when exactly one action matches. Empty when nothing matches or nothing can be added.
std::string completion_for(std::string_view prefix);

}  // namespace korsh
