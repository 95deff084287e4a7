/*
 * Pins the action list, the text inserted for a prefix and the list of matches. A new action
 * changes both counts of nineteen, and may turn a unique prefix in the table into an ambiguous
 * one.
 */
#include "korsh/completion.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace korsh {
namespace {

TEST(Completion, KnowsNineteenDistinctActions) {
  EXPECT_EQ(std::set<std::string_view>(ACTION_NAMES.begin(), ACTION_NAMES.end()).size(), 19u);
}

struct CompletionCase {
  const char* typed;
  const char* inserted;
};

// A trailing space marks a unique match, so the complete name "GET" still yields " ". "m" yields
// nothing because its four matches share no second letter, and "Fl" follows its last letter into
// lower case.
const CompletionCase CASES[] = {
    {"hey", "a "},   {"HE", "YA "}, {"Fl", "ushdb "}, {"ls", "keys "},  {"mk", "snap "},
    {"po", "p "},    {"GET", " "},  {"s", ""},        {"su", "pdate "}, {"mu", "pdate "},
    {"ms", "et "},   {"m", ""},     {"x", ""},        {"getx", ""},     {"upd", "ate "},
    {"ke", "ylen "}, {"u", ""},     {"us", "et "},    {"e", "xists "},  {"db", "size "},
    {"d", ""},       {"de", "l "},  {"sd", "el "},    {"", ""},
};

TEST(Completion, InsertsTheRestInTheTypedCase) {
  for (const auto& c : CASES) EXPECT_EQ(completion_for(c.typed), c.inserted) << c.typed;
}

TEST(Completion, ListsEveryMatchRegardlessOfCase) {
  EXPECT_EQ(matching_actions("mU"), (std::vector<std::string_view>{"MUPDATE"}));
  EXPECT_EQ(matching_actions("m"),
            (std::vector<std::string_view>{"MSET", "MGET", "MUPDATE", "MKSNAP"}));
  EXPECT_EQ(matching_actions("").size(), 19u);
}

}  // namespace
}  // namespace korsh
