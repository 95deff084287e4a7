#pragma once
// The start-up banner: the version line and the block-letter artwork.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace kord::main {

namespace detail {

// The artwork's glyphs, six rows of 8 cells per letter: '#' is a full block, ' ' a space.
inline constexpr std::array<std::array<std::string_view, 6>, 7> LETTERS = {{
    {"##   ## ", "##  ##  ", "#####   ", "##  ##  ", "##   ## ", "##    ##"},  // K
    {" ###### ", "##    ##", "##    ##", "##    ##", "##    ##", " ###### "},  // O
    {"####### ", "##    ##", "####### ", "##  ##  ", "##   ## ", "##    ##"},  // R
    {"##    ##", "##    ##", "##    ##", " ##  ## ", "  ####  ", "   ##   "},  // V
    {"  ####  ", " ##  ## ", "##    ##", "########", "##    ##", "##    ##"},  // A
    {"###   ##", "####  ##", "## ## ##", "##  ####", "##   ###", "##    ##"},  // N
    {"########", "##      ", "######  ", "##      ", "##      ", "########"},  // E
}};
inline constexpr std::string_view FULL_BLOCK = "\u2588";
inline constexpr std::string_view EM_QUAD = "\u2001";  // between two letters
inline constexpr std::string_view MARGIN = "  ";      // before and after each row

// Calls out(piece) for every piece of the artwork, in order.
template <typename Out>
constexpr void draw(Out out) {
  for (std::size_t row = 0; row < 6; ++row) {
    out(std::string_view("\n"));
    out(MARGIN);
    for (std::size_t letter = 0; letter < LETTERS.size(); ++letter) {
      if (letter > 0) out(EM_QUAD);
      for (char cell : LETTERS[letter][row]) out(cell == '#' ? FULL_BLOCK : std::string_view(" "));
    }
    out(MARGIN);
  }
}

constexpr std::size_t text_size() {
  std::size_t size = 0;
  draw([&](std::string_view piece) { size += piece.size(); });
  return size;
}

template <std::size_t N>
constexpr std::array<char, N> text_bytes() {
  std::array<char, N> bytes{};
  std::size_t at = 0;
  draw([&](std::string_view piece) {
    for (char c : piece) bytes[at++] = c;
  });
  return bytes;
}

inline constexpr auto TEXT_BYTES = text_bytes<text_size()>();

}  // namespace detail

// The artwork: an empty first line, then six rows of 66 characters (U+2588, U+2001 and
// spaces) spelling the product name; no final LF.
inline constexpr std::string_view TEXT{detail::TEXT_BYTES.data(), detail::TEXT_BYTES.size()};

// "Korvane v<VERSION> | <URL>\n".
std::string version_line();

// Prints the version line, then (with_art) TEXT and a LF, on standard output.
void print_banner(bool with_art);

}  // namespace kord::main
