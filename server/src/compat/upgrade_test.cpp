// One file through the upgrade: the current layout written at the target, and the texts of
// its failures.

#include "compat/upgrade.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "diskstore/fs.h"

namespace kord::compat {
namespace {

namespace stdfs = std::filesystem;

class UpgradeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = stdfs::current_path();
    char name[] = "/tmp/kord_compat_test_XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
    stdfs::current_path(dir_);
  }
  void TearDown() override {
    stdfs::current_path(previous_);
    stdfs::remove_all(dir_);
  }
  static void write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string read(const std::string& path) {
    auto bytes = diskstore::posix_fs().read_file(path);
    return bytes ? std::string(bytes->begin(), bytes->end()) : "<missing>";
  }

 private:
  stdfs::path previous_;
  stdfs::path dir_;
};

// neocopy {"a"} / {"b", "dropped"}: K=1, "a", V=2, "b", "dropped".
const std::string NEOCOPY_FILE =
    std::string("\x01\0\0\0\0\0\0\0", 8) + std::string("\x01\0\0\0\0\0\0\0a", 9) +
    std::string("\x02\0\0\0\0\0\0\0", 8) + std::string("\x01\0\0\0\0\0\0\0b", 9) +
    std::string("\x07\0\0\0\0\0\0\0dropped", 15);
const std::string CURRENT_A_B(
    "\x01\0\0\0\0\0\0\0"
    "\x01\0\0\0\0\0\0\0a"
    "\x01\0\0\0\0\0\0\0b",
    26);

TEST_F(UpgradeFileTest, WritesTheCurrentLayout) {
  write("old.bin", NEOCOPY_FILE);
  write("new.bin", "something longer than the result, to be truncated away");
  ASSERT_TRUE(upgrade_file("old.bin", "new.bin", Format::Neocopy));
  EXPECT_EQ(read("new.bin"), CURRENT_A_B);
  EXPECT_EQ(read("old.bin"), NEOCOPY_FILE);
}

TEST_F(UpgradeFileTest, FailuresNameTheFileAndTheReason) {
  write("short.bin", std::string(5, '\0'));
  write("ok.bin", NEOCOPY_FILE);
  const std::tuple<const char*, const char*, Format, const char*> cases[] = {
      {"missing.bin", "new.bin", Format::Elstore,
       "Failed to read 'missing.bin': No such file or directory"},
      {"short.bin", "new.bin", Format::Neocopy,
       "Failed to decode 'short.bin': unexpected end of file"},
      {"ok.bin", "no/such/dir/new.bin", Format::Neocopy,
       "Failed to open 'no/such/dir/new.bin': No such file or directory"},
  };
  for (const auto& [source, target, format, text] : cases) {
    auto done = upgrade_file(source, target, format);
    ASSERT_FALSE(done) << source;
    EXPECT_EQ(done.error(), text);
  }
}

TEST(ConcatPath, JoinsOntoTheNewTree) {
  EXPECT_EQ(concat_path("data.bin"), "newdata/data.bin");
  EXPECT_EQ(concat_path("snapshots/remote/x"), "newdata/snapshots/remote/x");
  EXPECT_EQ(concat_path("/abs/x"), "/abs/x");
}

}  // namespace
}  // namespace kord::compat
