/*
 * Checks StartTrail against a real directory tree, with plain file operations in place of
 * start-up. A typical test takes a trail in an inner scope, changes the tree and compares paths
 * after the scope closes, since the trail's destructor does the undoing. The paths are relative,
 * so the fixture moves the whole process into a temporary directory and back.
 */
#include "arbiter/start_trail.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

namespace kord::arbiter {
namespace {

namespace fs = std::filesystem;

// Each test runs in a fresh working directory, as the server would.
class StartTrailTest : public ::testing::Test {
 protected:
  fs::path previous = fs::current_path();
  fs::path dir;

  void SetUp() override {
    // mkdtemp replaces the X's in place, so the string must be writable and holds the real name
    // afterwards.
    auto pattern = (fs::temp_directory_path() / "kord_trail_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    fs::current_path(dir);
  }
  void TearDown() override {
    // Step out before deleting: otherwise the process would be left in a removed directory, and
    // the next test could not read its current path.
    fs::current_path(previous);
    fs::remove_all(dir);
  }
  static void write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // Collects paths only, so a file whose content changed under the same name looks the same here.
  static std::set<std::string> tree() {
    std::set<std::string> paths;
    for (const auto& e : fs::recursive_directory_iterator(".")) paths.insert(e.path().string());
    return paths;
  }
  // What start-up makes in an empty directory with the write log on.
  static void start_up_creates() {
    fs::create_directories("./data/snapshots/remote");
    write("./data/writelog/segment-00000000000000000001.log", "segment");
    write("./data/replica.pos", "position");
  }
};

TEST_F(StartTrailTest, FailedStartInAnEmptyDirectoryLeavesItEmpty) {
  {
    auto trail = StartTrail::note();
    start_up_creates();
  }
  EXPECT_EQ(tree(), std::set<std::string>{});
}

TEST_F(StartTrailTest, KeptStartLeavesWhatItMade) {
  std::set<std::string> made;
  {
    auto trail = StartTrail::note();
    start_up_creates();
    made = tree();
    trail.keep();
  }
  EXPECT_EQ(tree(), made);
}

TEST_F(StartTrailTest, MovedFromTrailUndoesOnlyOnce) {
  // The optional lets the test choose when the surviving trail is destroyed: reset() runs the undo
  // after the files exist.
  std::optional<StartTrail> moved;
  {
    auto trail = StartTrail::note();
    moved.emplace(std::move(trail));
  }  // the moved-from trail does nothing
  start_up_creates();
  EXPECT_FALSE(tree().empty());
  moved.reset();
  EXPECT_EQ(tree(), std::set<std::string>{});
}

// The undo removes directories without recursion, so one that still holds a file stays, and so
// does its parent; the empty remote directory goes.
TEST_F(StartTrailTest, ForeignFilesAndTheDirectoriesHoldingThemStay) {
  {
    auto trail = StartTrail::note();
    start_up_creates();
    write("./data/snapshots/copied-in", "an operator's file");
    write("./data/notes.txt", "another");
  }
  EXPECT_EQ(tree(), (std::set<std::string>{"./data", "./data/notes.txt", "./data/snapshots",
                                           "./data/snapshots/copied-in"}));
}

TEST_F(StartTrailTest, ExistingFilesStayAndNewSegmentsGo) {
  write("./data/data.bin", "table");
  write("./data/writelog/segment-00000000000000000004.log", "old");
  write("./data/replica.pos", "old position");
  const auto before = tree();
  {
    auto trail = StartTrail::note();
    fs::create_directories("./data/snapshots/remote");
    write("./data/writelog/segment-00000000000000000005.log", "new");
    write("./data/writelog/segment-00000000000000000006.log.tmp", "half made");
  }
  EXPECT_EQ(tree(), before);
}

TEST_F(StartTrailTest, WriteLogMovedAsideGoesBack) {
  write("./data/writelog/segment-00000000000000000001.log", "old log");
  // Already there at note(), so the undo does not count it and finds exactly one new aside to move
  // back.
  write("./data/writelog.before-restore-20200101T000000Z/segment-00000000000000000001.log",
        "an earlier restore's");
  const auto before = tree();
  {
    auto trail = StartTrail::note();
    fs::rename("./data/writelog", "./data/writelog.before-restore-20270101T000000Z");
    // The new log may reuse the old one's first segment name.
    write("./data/writelog/segment-00000000000000000001.log", "new log");
  }
  EXPECT_EQ(tree(), before);
  // Both logs use the same segment name, so only the content shows which one is in place.
  std::ifstream in("./data/writelog/segment-00000000000000000001.log");
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "old log");
}

}  // namespace
}  // namespace kord::arbiter
