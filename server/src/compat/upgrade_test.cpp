// One file through the upgrade: the current layout written at the target, and the texts of
// its failures.

#include "compat/upgrade.h"

#include <gtest/gtest.h>

#include <string>

#include "diskstore/testing_fs.h"

namespace kord::compat {
namespace {

using diskstore::testing::ONE_ENTRY_IMAGE;

class UpgradeFileTest : public diskstore::testing::ScratchDirTest {};

// neocopy {"a"} / {"b", "dropped"}: K=1, "a", V=2, "b", "dropped".
const std::string NEOCOPY_FILE =
    std::string("\x01\0\0\0\0\0\0\0", 8) + std::string("\x01\0\0\0\0\0\0\0a", 9) +
    std::string("\x02\0\0\0\0\0\0\0", 8) + std::string("\x01\0\0\0\0\0\0\0b", 9) +
    std::string("\x07\0\0\0\0\0\0\0dropped", 15);

// The source holds two tables, and the expected image holds only the entry "a" to "b", so the
// trailing "dropped" must not reach the target.
TEST_F(UpgradeFileTest, WritesTheCurrentLayout) {
  write_bytes("old.bin", NEOCOPY_FILE);
  write_bytes("new.bin", "something longer than the result, to be truncated away");
  ASSERT_TRUE(upgrade_file("old.bin", "new.bin", Format::Neocopy));
  EXPECT_EQ(read_bytes("new.bin"), ONE_ENTRY_IMAGE);
  // The conversion must leave its source intact, because the whole upgrade keeps the old tree as
  // "olddata".
  EXPECT_EQ(read_bytes("old.bin"), NEOCOPY_FILE);
}

// One case for each stage in turn: reading the source, decoding it, and opening the target. Each
// error must name the path that stage worked on, so the last one names the target.
TEST_F(UpgradeFileTest, FailuresNameTheFileAndTheReason) {
  // Five bytes are too few for the eight-byte count that starts a neocopy file, so decoding runs
  // out of input.
  write_bytes("short.bin", std::string(5, '\0'));
  write_bytes("ok.bin", NEOCOPY_FILE);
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
    // Must be fatal, since reading error() from a successful result is not allowed.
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
