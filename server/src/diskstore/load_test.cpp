// Loading at start-up: data directories, the data file, restores and refusals of damaged files.

#include "diskstore/load.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "diskstore/flush.h"
#include "diskstore/paths.h"
#include "diskstore/testing_fs.h"

namespace kord::diskstore {
namespace {

using coredb::Coremap;
using coredb::Data;

// The text is spelled out here because the loader's constant is private to its source file; a
// change to the message there fails these tests.
const std::string PREFIX = "Error while initializing database: ";

// Writes the least significant byte first whatever the host's byte order: 258 becomes 02 01
// followed by six zero bytes.
std::string u64le(std::uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}
// One entry as it stands in an image, each string after its own length: entry("k1", "v1") takes 8
// + 2 + 8 + 2 = 20 bytes.
std::string entry(const std::string& k, const std::string& v) {
  return u64le(k.size()) + k + u64le(v.size()) + v;
}

class LoadTest : public testing::ScratchDirTest {
 protected:
  // The decoder's own refusal for `bytes`, as the loader must report it.
  static std::string decoder_error(const std::string& bytes) {
    auto decoded = Coremap::deserialize(std::span<const char>(bytes.data(), bytes.size()));
    EXPECT_FALSE(decoded);
    // EXPECT_FALSE records a failure but does not stop, so a successful decode must still be
    // handled here; calling error() on a result that holds a value is undefined.
    return decoded ? std::string() : decoded.error();
  }
};

TEST_F(LoadTest, CreatesTheDirectoriesAndStartsEmptyWithoutADataFile) {
  auto table = load_table(std::nullopt);
  ASSERT_TRUE(table) << table.error();
  EXPECT_EQ((*table)->len(), 0u);
  // The loader is only given the deepest path, so finding all three shows that it creates the
  // parents as well.
  for (const char* dir : {DATA_DIR, DIR_SNAPSHOT, DIR_REMOTE_SNAPSHOT}) {
    EXPECT_TRUE(std::filesystem::is_directory(dir)) << dir;
  }
  // Existing directories are fine the second time.
  EXPECT_TRUE(load_table(std::nullopt));
}

TEST_F(LoadTest, DataPathThatIsNotADirectoryIsRefused) {
  // With a plain file at this name, mkdir on "./data" reports EEXIST, is_dir says no, and
  // create_dir_all turns that into ENOTDIR.
  write_bytes("data", "x");
  auto table = load_table(std::nullopt);
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error(), "Failed to create data directories: 'Not a directory'");
}

// The "." prefix is skipped, so the failing call is the one for "./data". Its errno is neither 0
// nor EEXIST and is passed on unchanged.
TEST_F(LoadTest, MkdirFailureIsRefusedWithTheOsText) {
  testing::FaultyFs fs;
  fs.fail("mkdir", EACCES);
  auto table = load_table(std::nullopt, fs);
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error(), "Failed to create data directories: 'Permission denied'");
}

// No length from 0 to 7 can hold the 8-byte count. Length 0 matters most: an existing but empty
// file is refused, whereas a missing one starts an empty table.
TEST_F(LoadTest, ShortDataFilesAreRefused) {
  for (std::size_t len = 0; len < 8; ++len) {
    SCOPED_TRACE(len);
    std::filesystem::create_directories(DIR_REMOTE_SNAPSHOT);
    const std::string bytes(len, '\0');
    write_bytes(PERSIST_FILE, bytes);
    auto table = load_table(std::nullopt);
    ASSERT_FALSE(table);
    EXPECT_EQ(table.error(), PREFIX + decoder_error(bytes));
    EXPECT_GT(table.error().size(), PREFIX.size());
  }
}

TEST_F(LoadTest, CutEntriesAreRefusedWhole) {
  // The whole image is 8 + 26 + 26 = 60 bytes. Cutting from the end leaves the count at 2, so each
  // cut file promises more than it holds; a cut of 1 leaves 59 bytes and a last value one byte
  // short. The intact first entry must not be loaded on its own.
  const std::string whole = u64le(2) + entry("key1", "value1") + entry("key2", "value2");
  // Cut inside the last value, inside its length, and right after the first entry.
  for (std::size_t cut : {1u, 7u, 10u, 14u + 8u}) {
    SCOPED_TRACE(cut);
    std::filesystem::create_directories(DIR_REMOTE_SNAPSHOT);
    const std::string bytes = whole.substr(0, whole.size() - cut);
    write_bytes(PERSIST_FILE, bytes);
    auto table = load_table(std::nullopt);
    ASSERT_FALSE(table);
    EXPECT_EQ(table.error(), PREFIX + decoder_error(bytes));
  }
}

// The count decides how much is read: with a count of 1 the 20 bytes of the second entry are left
// over, and they are ignored without an error.
TEST_F(LoadTest, CountSmallerThanTheEntriesLoadsOnlyThatMany) {
  std::filesystem::create_directories(DIR_REMOTE_SNAPSHOT);
  write_bytes(PERSIST_FILE, u64le(1) + entry("k1", "v1") + entry("k2", "v2"));
  auto table = load_table(std::nullopt);
  ASSERT_TRUE(table) << table.error();
  EXPECT_EQ((*table)->len(), 1u);
  EXPECT_EQ((*table)->get("k1"), Data("v1"));
  EXPECT_FALSE((*table)->contains("k2"));
}

TEST_F(LoadTest, UnreadableDataFileIsRefusedWithTheOsText) {
  // Opening a directory for reading works, and only the read fails, with EISDIR. As that is not
  // ENOENT, the loader must refuse and not start empty.
  std::filesystem::create_directories(PERSIST_FILE);  // a directory where the file should be
  auto table = load_table(std::nullopt);
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error(), PREFIX + "Couldn't read flushed data from disk: Is a directory");
}

TEST_F(LoadTest, FlushedTablesRoundTrip) {
  std::string all_bytes;
  // The counter is an int because an 8-bit one would wrap before reaching 256 and the loop would
  // never end.
  for (int b = 0; b < 256; ++b) all_bytes.push_back(static_cast<char>(b));
  // These keys and values would break any handling based on terminators or on text. The strings
  // with zero bytes are given explicit lengths, since the plain constructor would stop at the
  // first zero.
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"", "value of the empty key"},
      {"empty value", ""},
      {all_bytes, all_bytes},
      {std::string("\0\0", 2), std::string("\0x\0", 3)},
      {"long", std::string(100000, '\xff')},
  };
  Coremap source;
  for (const auto& [k, v] : entries) source.insert(Data(k), Data(v));
  ASSERT_TRUE(load_table(std::nullopt));  // creates ./data
  ASSERT_TRUE(bgsave_blocking_section(source));

  // Eight bytes of count, then two 8-byte lengths per entry besides its content: the entry with
  // the key "empty value" adds 16 + 11 + 0 = 27.
  std::size_t expected_size = 8;
  for (const auto& [k, v] : entries) expected_size += 16 + k.size() + v.size();
  EXPECT_EQ(std::filesystem::file_size(PERSIST_FILE), expected_size);

  auto table = load_table(std::nullopt);
  ASSERT_TRUE(table) << table.error();
  EXPECT_EQ((*table)->len(), entries.size());
  for (const auto& [k, v] : entries) EXPECT_EQ((*table)->get(k), Data(v));
}

TEST_F(LoadTest, EmptyFlushLoadsAsAnEmptyTable) {
  // The first load is needed for its side effect: it creates ./data, without which the flush fails
  // at its rename.
  ASSERT_TRUE(load_table(std::nullopt));
  ASSERT_TRUE(bgsave_blocking_section(Coremap()));
  auto table = load_table(std::nullopt);
  ASSERT_TRUE(table) << table.error();
  EXPECT_EQ((*table)->len(), 0u);
}

// All the files hold the same key with a different value, so the value read back tells which file
// was loaded.
TEST_F(LoadTest, RestoreReadsTheNamedSnapshotInsteadOfTheDataFile) {
  std::filesystem::create_directories(DIR_REMOTE_SNAPSHOT);
  write_bytes(PERSIST_FILE, u64le(1) + entry("from", "data file"));
  write_bytes(std::string(DIR_SNAPSHOT) + "/local1", u64le(1) + entry("from", "local"));
  write_bytes(std::string(DIR_REMOTE_SNAPSHOT) + "/named", u64le(1) + entry("from", "remote"));
  // An absolute path outside the snapshot directories shows that such a name is used as it is and
  // not joined onto the base.
  const std::string absolute = (std::filesystem::current_path() / "elsewhere.bin").string();
  write_bytes(absolute, u64le(1) + entry("from", "absolute"));

  struct Case {
    std::string name;
    const char* value;
  };
  const Case cases[] = {{"local1", "local"}, {"remote/named", "remote"}, {absolute, "absolute"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto table = load_table(c.name);
    ASSERT_TRUE(table) << table.error();
    EXPECT_EQ((*table)->get("from"), Data(std::string(c.value)));
  }
  // Restoring only loads: the data file is untouched until the next flush.
  EXPECT_EQ(read_bytes(PERSIST_FILE), u64le(1) + entry("from", "data file"));
}

TEST_F(LoadTest, RestoreFailuresAreFatal) {
  std::filesystem::create_directories(DIR_REMOTE_SNAPSHOT);
  // A valid data file with a count of 0 is present, so a loader that fell back to it after a
  // failed restore would succeed and fail this test.
  write_bytes(PERSIST_FILE, u64le(0));
  write_bytes(std::string(DIR_SNAPSHOT) + "/short", "abc");
  struct Case {
    const char* name;
    std::string error;
  };
  // The three cases fail at different points: "missing" at the open, "remote" at the read because
  // it names the directory itself, and "short" in the decoder, as three bytes cannot hold the
  // count. The first two texts show the joined path, which starts without "./".
  const Case cases[] = {
      {"missing",
       PREFIX + "Failed to read snapshot 'data/snapshots/missing': No such file or directory"},
      {"remote", PREFIX + "Failed to read snapshot 'data/snapshots/remote': Is a directory"},
      {"short", PREFIX + decoder_error("abc")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto table = load_table(std::string(c.name));
    ASSERT_FALSE(table);
    EXPECT_EQ(table.error(), c.error);
  }
}

// Needs no scratch directory: the function only joins strings and does not check that the file
// exists.
TEST(RestorePath, JoinsOntoTheSnapshotDirectory) {
  EXPECT_EQ(restore_path("2024-01-01"), "data/snapshots/2024-01-01");
  EXPECT_EQ(restore_path("remote/mine"), "data/snapshots/remote/mine");
  EXPECT_EQ(restore_path("/var/backup/x"), "/var/backup/x");
}

}  // namespace
}  // namespace kord::diskstore
