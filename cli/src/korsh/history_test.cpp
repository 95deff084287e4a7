/*
 * Tests the history rules in memory and its file format on disk. The plain History tests cover add
 * and the escape functions, while the HistoryFile fixture gives each test its own temporary
 * directory and path. Raw reads and writes through the fixture let the tests check the file
 * separately from load and save.
 */
#include "korsh/history.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace korsh {
namespace {

class HistoryFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/korsh-history-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/.kor_history";
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so the file has to go first.
    std::remove(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  std::string contents() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before a test loads it.
  void write(const std::string& text) const { std::ofstream(path_, std::ios::binary) << text; }
  std::vector<std::string> entries(const History& h) const {
    return {h.entries().begin(), h.entries().end()};
  }

  std::string dir_;
  std::string path_;
};

TEST(History, DropsEmptyLinesAndConsecutiveDuplicatesOnly) {
  History h;
  EXPECT_TRUE(h.add("get x"));
  EXPECT_FALSE(h.add("get x"));
  EXPECT_FALSE(h.add(""));
  EXPECT_TRUE(h.add("exit"));
  EXPECT_TRUE(h.add("get x"));
  EXPECT_EQ(std::vector<std::string>(h.entries().begin(), h.entries().end()),
            (std::vector<std::string>{"get x", "exit", "get x"}));
}

TEST(History, KeepsTheNewestHundred) {
  History h;
  // Adds q0 to q104; the last five additions each push out the oldest entry, so q5 becomes the
  // front.
  for (int i = 0; i < 105; ++i) h.add(std::string(1, 'q').append(std::to_string(i)));
  ASSERT_EQ(h.entries().size(), 100u);
  EXPECT_EQ(h.entries().front(), "q5");
  EXPECT_EQ(h.entries().back(), "q104");
}

TEST(History, EscapesBackslashAndNewline) {
  EXPECT_EQ(escape_entry("a\\b\nc"), "a\\\\b\\nc");
  EXPECT_EQ(unescape_entry("a\\\\b\\nc"), "a\\b\nc");
  EXPECT_EQ(unescape_entry("\\t\\"), "\\t\\");  // other backslashes stay as they are
  // In memory the input is two backslashes and an n; the first pair collapses and the n stays a
  // letter.
  EXPECT_EQ(unescape_entry("\\\\n"), "\\n");
}

TEST_F(HistoryFile, SavesV2FormatOwnerOnly) {
  History h;
  h.add("set k \"a b\"");
  h.add("back\\slash");
  // A std::error_code converts to true on failure, so ASSERT_FALSE means that the save succeeded.
  ASSERT_FALSE(h.save(path_));
  EXPECT_EQ(contents(), "#V2\nset k \"a b\"\nback\\\\slash\n");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask strips the file-type bits, leaving just the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The mode passed to open counts only when the file is created, so this case depends on the fchmod
// in save.
TEST_F(HistoryFile, TightensModeOfExistingFile) {
  write("#V2\n");
  ::chmod(path_.c_str(), 0644);
  History h;
  h.add("heya");
  ASSERT_FALSE(h.save(path_));
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(HistoryFile, LoadsWhatItSaved) {
  History h;
  h.add("one\\two");
  h.add("three");
  ASSERT_FALSE(h.save(path_));
  History again;
  again.load(path_);
  EXPECT_EQ(entries(again), (std::vector<std::string>{"one\\two", "three"}));
}

TEST_F(HistoryFile, FileWithoutHeaderIsReadVerbatim) {
  write("get a\\\\b\nexit\n");
  History h;
  h.load(path_);
  EXPECT_EQ(entries(h), (std::vector<std::string>{"get a\\\\b", "exit"}));
}

TEST_F(HistoryFile, MissingFileGivesEmptyHistory) {
  History h;
  // Gives load something to discard, showing that it clears old entries even when the file is
  // missing.
  h.add("old");
  h.load(path_);
  EXPECT_TRUE(h.entries().empty());
}

TEST_F(HistoryFile, SaveFailureIsReported) {
  History h;
  h.add("x");
  auto ec = h.save(dir_ + "/no-such-dir/.kor_history");
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace korsh
