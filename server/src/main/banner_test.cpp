/*
 * Checks the artwork's shape and the version line's fixed parts. The shape test splits TEXT into
 * rows, then each row into code points, because the block and the em quad take three bytes each in
 * UTF-8 and a byte count would not give the width.
 */
#include "main/banner.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kord::main {
namespace {

// Splits UTF-8 text into its characters (one string per code point).
std::vector<std::string> code_points(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size();) {
    auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length: U+2588 starts with 0xE2, so it takes 3 bytes.
    std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    out.emplace_back(text.substr(i, len));
    i += len;
  }
  return out;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    auto lf = text.find('\n');
    // Without a line feed the rest is taken, so text ending in one yields a last empty row.
    out.push_back(text.substr(0, lf));
    if (lf == std::string_view::npos) return out;
    text.remove_prefix(lf + 1);
  }
}

TEST(Banner, ArtworkIsAnEmptyLineThenSixRowsOf66CharactersWithoutFinalLineEnd) {
  auto rows = lines(TEXT);
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[0], "");
  EXPECT_NE(TEXT.back(), '\n');
  for (std::size_t i = 1; i < rows.size(); ++i) {
    auto chars = code_points(rows[i]);
    // Two margins of 2, seven letters of 8 and six gaps make 66.
    EXPECT_EQ(chars.size(), 66u) << "row " << i;
    for (const auto& c : chars) {
      EXPECT_TRUE(c == "\u2588" || c == "\u2001" || c == " ") << "row " << i << " has " << c;
    }
  }
}

TEST(Banner, ArtworkUsesAllThreeCharacters) {
  std::string_view text = TEXT;
  EXPECT_NE(text.find("\u2588"), std::string_view::npos);
  EXPECT_NE(text.find("\u2001"), std::string_view::npos);
  EXPECT_NE(text.find(' '), std::string_view::npos);
}

TEST(Banner, VersionLineNamesTheReleaseAndTheAddress) {
  auto line = version_line();
  EXPECT_TRUE(line.starts_with("Korvane v0.6.4 | ")) << line;
  EXPECT_TRUE(line.ends_with("\n"));
  EXPECT_GT(line.size(), std::string_view("Korvane v0.6.4 | \n").size());
}

}  // namespace
}  // namespace kord::main
