/*
 * Checks taking and removing the pid file against the real file system. The fixture moves the
 * whole process into an empty temporary directory, so a file left by one case cannot affect the
 * next. Cases prepare PID_FILE through the helpers or directly, call PidFile::take() and compare
 * both the result and the exact error text.
 */
#include "main/pid_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace kord::main {
namespace {

namespace fs = std::filesystem;

// Each test runs in a fresh working directory, as the server would.
class PidFileTest : public ::testing::Test {
 protected:
  // Read while the fixture is constructed, so it still holds the directory from before SetUp()
  // switches.
  fs::path previous = fs::current_path();
  fs::path dir;

  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the string must be writable and holds the
    // real name afterwards.
    auto pattern = (std::filesystem::temp_directory_path() / "kord_pid_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    fs::current_path(dir);
  }
  void TearDown() override {
    // The process leaves the directory before it is deleted, so later tests do not start in a
    // removed one.
    fs::current_path(previous);
    fs::remove_all(dir);
  }
  // A missing file also yields an empty string, so the tests check presence with fs::exists.
  static std::string content() {
    std::ifstream in(PID_FILE, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The temporary stream closes at the end of the statement, so the text is in the file before
  // take() looks at it.
  static void write(const std::string& text) { std::ofstream(PID_FILE, std::ios::binary) << text; }
};

TEST_F(PidFileTest, TakeWritesTheProcessIdWithoutLineEndAndRemoveDeletesIt) {
  auto taken = PidFile::take();
  ASSERT_TRUE(taken.has_value()) << taken.error();
  EXPECT_EQ(content(), std::to_string(::getpid()));
  ASSERT_TRUE(taken->remove().has_value());
  EXPECT_FALSE(fs::exists(PID_FILE));
}

TEST_F(PidFileTest, ExistingFileRefusesStartAndIsLeftAsFound) {
  struct Case {
    std::string content;
    std::string message;
  };
  for (const auto& c : {Case{"4242", "Startup failure: Another process with parent PID 4242 is "
                                     "using the data directory"},
                        Case{"", "Startup failure: Another process with parent PID  is using "
                                 "the data directory"}}) {
    write(c.content);
    auto taken = PidFile::take();
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error(), c.message);
    EXPECT_EQ(content(), c.content);
  }
}

TEST_F(PidFileTest, UnreadableExistingFileIsReportedAsUnknown) {
  fs::create_directory(PID_FILE);  // exists, but cannot be read as a file
  auto taken = PidFile::take();
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error(),
            "Startup failure: Another process with parent PID unknown is using the data directory");
}

TEST_F(PidFileTest, RemovingAFileThatIsAlreadyGoneIsAShutdownFailure) {
  auto taken = PidFile::take();
  ASSERT_TRUE(taken.has_value());
  // Deleted behind the object's back, so remove() meets the system's "No such file" error and must
  // pass on its text.
  fs::remove(PID_FILE);
  auto removed = taken->remove();
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error(), "Shutdown failure: Failed to remove pid file: No such file or directory");
}

}  // namespace
}  // namespace kord::main
