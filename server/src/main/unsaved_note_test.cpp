/*
 * Compares whole messages from unsaved_table_note() with a fixed head and tail around the advice
 * expected for each errno value. The errors are made with os_failure(), so no disk has to fail.
 * Expected paths are computed from the current directory, which lets the tests run from anywhere.
 */
#include "main/unsaved_note.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "diskstore/paths.h"

namespace kord::main {
namespace {

using diskstore::DiskError;
using diskstore::os_failure;

const std::string HEAD =
    "The table is only in memory until a save succeeds: killing the process now loses it. ";
const std::string TAIL = "; the save is retried every 10 s";

// Mirrors the absolute, normalised form the note prints; `relative` must not start with '/', or it
// would replace the working directory instead of extending it.
std::string here(const std::string& relative) {
  return (std::filesystem::current_path() / relative).lexically_normal().string();
}

TEST(UnsavedTableNote, AdviceFollowsTheOsErrorAndNamesTheAbsolutePath) {
  struct Case {
    DiskError error;
    std::string advice;
  };
  const std::string temp = diskstore::PERSIST_TEMP_FILE;
  // ENOSPC and EDQUOT share one sentence, and EISDIR and EMFILE have none of their own, so they
  // reach the default with the system's text in brackets. The EISDIR path is already absolute and
  // must come out unchanged.
  const Case cases[] = {
      {os_failure("write", temp, ENOSPC),
       fmt::format("Make room on the file system that holds '{}' (or raise the quota there)",
                   here(temp))},
      {os_failure("write", temp, EDQUOT),
       fmt::format("Make room on the file system that holds '{}' (or raise the quota there)",
                   here(temp))},
      {os_failure("open", temp, EROFS),
       fmt::format("The file system that holds '{}' is read-only: remount it writable",
                   here(temp))},
      // A rename is refused by the data directory, not by the file.
      {os_failure("rename", diskstore::PERSIST_FILE, EACCES),
       fmt::format("Let the server's user write to '{}'", here("data"))},
      {os_failure("fsync", temp, EIO),
       fmt::format("The disk reported an I/O error at '{}': check the device", here(temp))},
      {os_failure("open", "/abs/dir/file", EISDIR),
       "Fix the cause at '/abs/dir/file' (Is a directory)"},
      // Without a path the working directory is the place to look.
      {DiskError{EMFILE, "Failed to open: Too many open files"},
       fmt::format("Fix the cause at '{}' (Too many open files)",
                   std::filesystem::current_path().lexically_normal().string())},
  };
  for (const auto& c : cases) {
    // The failure's own text is printed on a mismatch, to tell which case of the table broke.
    EXPECT_EQ(unsaved_table_note(c.error), HEAD + c.advice + TAIL) << c.error.text;
  }
}

TEST(UnsavedTableNote, FailureTextKeepsItsPath) {
  // The path is kept twice: as a field, from which the note derives its absolute form, and inside
  // the text, exactly as passed.
  const auto failed = os_failure("fsync", "__kordata_file.bin", EIO);
  EXPECT_EQ(failed.path, "__kordata_file.bin");
  EXPECT_EQ(failed.text, "Failed to fsync '__kordata_file.bin': Input/output error");
}

}  // namespace
}  // namespace kord::main
