/*
 * Formats the version line and writes the banner to standard output with C stdio.
 */
#include "main/banner.h"

#include <cstdio>

#include <fmt/format.h>

#include "libkor/version.h"

namespace kord::main {

std::string version_line() { return fmt::format("Korvane v{} | {}\n", libkor::VERSION, libkor::URL); }

void print_banner(bool with_art) {
  auto line = version_line();
  std::fwrite(line.data(), 1, line.size(), stdout);
  if (with_art) {
    // TEXT carries no terminating NUL, so its size is passed.
    std::fwrite(TEXT.data(), 1, TEXT.size(), stdout);
    std::fputc('\n', stdout);
  }
  std::fflush(stdout);
}

}  // namespace kord::main
