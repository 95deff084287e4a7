// Replay: records applied in the order in which they took effect, only those the data file
// does not cover, torn tails cut, and an untrustworthy log refused without touching anything.
// Segments without synced markers are the format older servers wrote and must still be read.

#include "writelog/replay.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "diskstore/testing_fs.h"
#include "writelog/le64.h"
#include "writelog/record.h"
#include "writelog/segments.h"

namespace kord::writelog {
namespace {

using diskstore::posix_fs;

class ReplayTest : public diskstore::testing::ScratchDirTest {
 protected:
  // Writes segment `number` with base `base` holding just the records `fill` appends after the
  // header: without the marker a new segment starts with, as older servers wrote segments.
  // Tests of markers put them in themselves.
  void segment(std::uint64_t number, std::uint64_t base,
               const std::function<void(std::vector<char>&)>& fill) {
    auto fd = create_segment(posix_fs(), number, base);
    ASSERT_TRUE(fd.has_value()) << fd.error().text;
    posix_fs().close(*fd);
    std::vector<char> records;
    fill(records);
    std::vector<char> bytes = segment_header(base);
    bytes.insert(bytes.end(), records.begin(), records.end());
    write_bytes(segment_path(number), std::string(bytes.begin(), bytes.end()));
  }
  std::string value_of(const std::string& key) {
    auto v = table.get(key);
    return v ? std::string(v->view()) : "<absent>";
  }
  std::uintmax_t size_of(std::uint64_t number) {
    return std::filesystem::file_size(segment_path(number));
  }
  // Replay must refuse with `what` at `offset` of segment `number`, changing no file and
  // nothing in the table.
  void expect_refused(std::uint64_t number, std::size_t offset, const std::string& what) {
    std::map<std::string, std::string> before;
    for (const auto& f : std::filesystem::directory_iterator(WRITELOG_DIR)) {
      before[f.path().string()] = read_bytes(f.path().string());
    }
    auto out = replay(table);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), "The write log cannot be trusted: " + what + " in '" +
                               segment_path(number) + "' at offset " + std::to_string(offset));
    EXPECT_EQ(table.len(), 0u);
    for (const auto& [path, bytes] : before) EXPECT_EQ(read_bytes(path), bytes) << path;
  }

  coredb::Coremap table;
};

TEST_F(ReplayTest, NoLogLeavesTheTableAsLoaded) {
  table.insert(coredb::Data("k"), coredb::Data("v"));
  auto out = replay(table);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->segments, 0u);
  EXPECT_EQ(out->next_seq, 1u);
  EXPECT_EQ(out->next_segment, 1u);
  EXPECT_EQ(value_of("k"), "v");
}

TEST_F(ReplayTest, RecordsApplyInSequenceOrderNotFileOrder) {
  // Appended out of order, as two workers may: the later write to "k" came first in the file.
  segment(1, 1, [](auto& out) {
    append_put(out, 3, "k", "third");
    append_put(out, 1, "k", "first");
    append_del(out, 2, "gone");
    append_put(out, 4, "other", "x");
  });
  table.insert(coredb::Data("gone"), coredb::Data("old"));
  auto out = replay(table);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(value_of("k"), "third");
  EXPECT_EQ(value_of("gone"), "<absent>");
  EXPECT_EQ(value_of("other"), "x");
  EXPECT_EQ(out->records, 4u);
  EXPECT_EQ(out->next_seq, 5u);
  EXPECT_EQ(out->next_segment, 2u);
}

TEST_F(ReplayTest, RecordsBelowTheOldestBaseAreCoveredByTheDataFile) {
  // The data file was saved after a roll-over to segment 2 (base 10): a write numbered 9 that
  // reached the log late must not undo the newer value that the data file holds.
  segment(2, 10, [](auto& out) {
    append_put(out, 9, "k", "older");
    append_put(out, 10, "n", "new");
  });
  segment(3, 20, [](auto& out) {
    append_clear(out, 12);
    append_put(out, 13, "after", "1");
  });
  table.insert(coredb::Data("k"), coredb::Data("saved"));
  auto out = replay(table);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(value_of("k"), "<absent>");  // cleared by record 12
  EXPECT_EQ(value_of("n"), "<absent>");
  EXPECT_EQ(value_of("after"), "1");
  EXPECT_EQ(out->records, 3u);
  EXPECT_EQ(out->next_seq, 20u);  // no record reached the newest base
  EXPECT_EQ(out->next_segment, 4u);
}

TEST_F(ReplayTest, ATornLastRecordIsCutOffAndTheRestApplied) {
  std::size_t whole = 0;
  segment(1, 1, [&](auto& out) {
    append_put(out, 1, "a", "1");
    whole = SEGMENT_HEADER + out.size();
    std::vector<char> torn;
    append_put(torn, 2, "b", "2");
    out.insert(out.end(), torn.begin(), torn.end() - 3);
  });
  auto out = replay(table);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(value_of("a"), "1");
  EXPECT_EQ(value_of("b"), "<absent>");
  EXPECT_EQ(size_of(1), whole);
}

TEST_F(ReplayTest, ADamagedLastRecordIsATornTail) {
  std::size_t whole = 0;
  segment(1, 1, [&](auto& out) {
    append_put(out, 1, "a", "1");
    whole = SEGMENT_HEADER + out.size();
    append_put(out, 2, "b", "2");
    out.back() ^= 1;
  });
  ASSERT_TRUE(replay(table).has_value());
  EXPECT_EQ(value_of("b"), "<absent>");
  EXPECT_EQ(size_of(1), whole);
}

TEST_F(ReplayTest, ZerosAfterTheLastRecordAreSpaceWrittenAheadNotATornTail) {
  segment(1, 1, [](auto& out) {
    append_put(out, 1, "a", "1");
    out.resize(out.size() + 4096, '\0');
  });
  const auto size = size_of(1);
  auto out = replay(table);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(value_of("a"), "1");
  EXPECT_EQ(size_of(1), size);  // left alone, and no warning
}

TEST_F(ReplayTest, ATornRecordInTheSpaceWrittenAheadIsCutOff) {
  std::size_t whole = 0;
  segment(1, 1, [&](auto& out) {
    append_put(out, 1, "a", "1");
    whole = SEGMENT_HEADER + out.size();
    std::vector<char> torn;
    append_put(torn, 2, "b", "2");
    out.insert(out.end(), torn.begin(), torn.begin() + 20);
    out.resize(out.size() + 4096, '\0');
  });
  ASSERT_TRUE(replay(table).has_value());
  EXPECT_EQ(value_of("b"), "<absent>");
  EXPECT_EQ(size_of(1), whole);
}

TEST_F(ReplayTest, ADamagedRecordBeforeWholeOnesRefusesAndTouchesNothing) {
  std::size_t damaged_at = 0;
  segment(1, 1, [&](auto& out) {
    append_put(out, 1, "a", "1");
    damaged_at = SEGMENT_HEADER + out.size();
    append_put(out, 2, "b", "2");
    out.back() ^= 1;
    append_put(out, 3, "c", "3");
  });
  // A torn tail in the newer segment must not be cut either when the older one is refused.
  segment(2, 4, [](auto& out) { out.push_back('x'); });
  const std::string before1 = read_bytes(segment_path(1));
  const std::string before2 = read_bytes(segment_path(2));
  auto out = replay(table);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(),
            "The write log cannot be trusted: a damaged record before whole ones in '" +
                segment_path(1) + "' at offset " + std::to_string(damaged_at));
  EXPECT_EQ(table.len(), 0u);
  EXPECT_EQ(read_bytes(segment_path(1)), before1);
  EXPECT_EQ(read_bytes(segment_path(2)), before2);
}

TEST_F(ReplayTest, ASegmentWithoutAValidHeaderRefuses) {
  segment(1, 1, [](auto&) {});
  std::string bytes = read_bytes(segment_path(1));
  bytes[3] ^= 1;
  write_bytes(segment_path(1), bytes);
  auto out = replay(table);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "The write log cannot be trusted: no valid segment header in '" +
                             segment_path(1) + "' at offset 0");
}

TEST_F(ReplayTest, OtherFilesInTheDirectoryAreIgnored) {
  segment(1, 1, [](auto& out) { append_put(out, 1, "a", "1"); });
  write_bytes(std::string(WRITELOG_DIR) + "/segment-00000000000000000002.log.tmp", "junk");
  write_bytes(std::string(WRITELOG_DIR) + "/notes.txt", "junk");
  auto out = replay(table);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->segments, 1u);
  EXPECT_EQ(value_of("a"), "1");
}

TEST_F(ReplayTest, ADamagedLengthInTheMiddleRefusesWhereverItPoints) {
  // A segment without markers: the damaged length no longer leads to the next record, but the
  // records after it are whole, so this is no torn tail.
  struct Case {
    const char* name;
    std::uint64_t length;  // 0: the true length plus `delta`
    std::int64_t delta;
  };
  const Case cases[] = {{"one more", 0, 1},
                        {"one less", 0, -1},
                        {"past the end", 1u << 30, 0},
                        {"zero", 0, 0},
                        {"into the next record", 0, 7},
                        {"below the minimum", 4, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(WRITELOG_DIR);
    std::size_t damaged_at = 0;
    segment(1, 1, [&](auto& out) {
      append_put(out, 1, "a", "1");
      damaged_at = SEGMENT_HEADER + out.size();
      append_put(out, 2, "b", "2");
      append_put(out, 3, "c", "3");
      append_del(out, 4, "a");
      char* length = out.data() + (damaged_at - SEGMENT_HEADER);
      const std::uint64_t was = get_u64(length);
      put_u64(length, c.length != 0 || c.delta == 0
                          ? c.length
                          : static_cast<std::uint64_t>(static_cast<std::int64_t>(was) + c.delta));
    });
    expect_refused(1, damaged_at, "a damaged record before whole ones");
  }
}

TEST_F(ReplayTest, DamageAtTheEndOfAnOlderSegmentRefusesOnceLaterOnesHoldRecords) {
  // Older segments are synced before the next one begins: only the newest one with records
  // can end in a torn record.
  struct Case {
    const char* name;
    bool cut_short;      // else the last record's last byte is flipped
    bool later_records;  // segment 2 holds a record; else just its header and zeros
  };
  const Case cases[] = {{"damaged, later records", false, true},
                        {"cut short, later records", true, true},
                        {"damaged, later empty", false, false},
                        {"cut short, later empty", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(WRITELOG_DIR);
    table.clear();
    std::size_t whole = 0;
    segment(1, 1, [&](auto& out) {
      append_put(out, 1, "a", "1");
      whole = SEGMENT_HEADER + out.size();
      append_put(out, 2, "b", "2");
      if (c.cut_short) {
        out.resize(out.size() - 3);
      } else {
        out.back() ^= 1;
      }
    });
    segment(2, 3, [&](auto& out) {
      if (c.later_records) append_put(out, 3, "c", "3");
      out.resize(out.size() + 4096, '\0');
    });
    if (c.later_records) {
      expect_refused(1, whole, "a damaged record in an older segment");
      continue;
    }
    auto out = replay(table);
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(value_of("a"), "1");
    EXPECT_EQ(value_of("b"), "<absent>");
    EXPECT_EQ(size_of(1), whole);
  }
}

TEST_F(ReplayTest, MarkersChangeNothingInTheTable) {
  segment(1, 1, [](auto& out) {
    append_synced(out, SEGMENT_HEADER);
    append_put(out, 1, "a", "1");
    append_synced(out, SEGMENT_HEADER + synced_size() + put_size(1, 1));
    append_del(out, 2, "a");
    append_put(out, 3, "b", "2");
  });
  table.insert(coredb::Data("kept"), coredb::Data("x"));
  auto out = replay(table);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->records, 3u);
  EXPECT_EQ(out->next_seq, 4u);
  EXPECT_EQ(value_of("a"), "<absent>");
  EXPECT_EQ(value_of("b"), "2");
  EXPECT_EQ(value_of("kept"), "x");
  EXPECT_EQ(table.len(), 2u);
}

TEST_F(ReplayTest, ALostFirstBatchOfANewSegmentIsATornTail) {
  // A segment starts with a marker synced with its header: even when the page holding the
  // start of its first batch is lost, records on a later page are known to be unsynced.
  auto fd = create_segment(posix_fs(), 1, 1);
  ASSERT_TRUE(fd.has_value()) << fd.error().text;
  posix_fs().close(*fd);
  std::string bytes = read_bytes(segment_path(1));
  ASSERT_EQ(bytes.size(), segment_start());
  std::vector<char> later;
  append_put(later, 2, "b", "2");
  bytes.append(100, '\0');
  bytes.append(later.begin(), later.end());
  write_bytes(segment_path(1), bytes);
  auto out = replay(table);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(size_of(1), segment_start());
  EXPECT_EQ(table.len(), 0u);
}

// Two batches as the flusher writes them in `always` mode: [marker, a] synced, then
// [marker, b, c, d, e] written when the power failed. `damage` spoils bytes of the second
// batch, given as offsets from its start.
class UnsyncedBatchTest : public ReplayTest {
 protected:
  struct Layout {
    std::size_t second = 0;       // where the second batch starts: what its marker claims
    std::vector<std::size_t> at;  // where its records b, c, d, e start
  };
  Layout write(const std::function<void(std::vector<char>&, const Layout&)>& damage) {
    Layout l;
    segment(1, 1, [&](auto& out) {
      append_synced(out, SEGMENT_HEADER);
      append_put(out, 1, "a", "1");
      l.second = SEGMENT_HEADER + out.size();
      append_synced(out, l.second);
      const char* keys[] = {"b", "c", "d", "e"};
      for (std::uint64_t i = 0; i < 4; ++i) {
        l.at.push_back(SEGMENT_HEADER + out.size());
        append_put(out, i + 2, keys[i], std::string(100, 'v'));
      }
      damage(out, l);
      out.resize(out.size() + 4096, '\0');
    });
    return l;
  }
  static void zero(std::vector<char>& out, std::size_t from, std::size_t to) {
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(from - SEGMENT_HEADER),
              out.begin() + static_cast<std::ptrdiff_t>(to - SEGMENT_HEADER), '\0');
  }
};

TEST_F(UnsyncedBatchTest, AHoleAfterTheSyncedPartIsATornTailEvenBeforeWholeRecords) {
  // A lost page of the unsynced batch, with a later page on disk: nothing in it was answered.
  struct Case {
    const char* name;
    std::function<std::size_t(std::vector<char>&, const Layout&)> damage;  // returns the cut
  };
  const Case cases[] = {
      {"the payload of c",
       [](auto& out, const Layout& l) {
         zero(out, l.at[1] + 20, l.at[2]);
         return l.at[1];
       }},
      {"all of c",
       [](auto& out, const Layout& l) {
         zero(out, l.at[1], l.at[2]);
         return l.at[1];
       }},
      {"from inside b into c",
       [](auto& out, const Layout& l) {
         zero(out, l.at[0] + 40, l.at[1] + 30);
         return l.at[0];
       }},
      {"the batch's own marker",
       [](auto& out, const Layout& l) {
         zero(out, l.second, l.at[0]);
         return l.second;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(WRITELOG_DIR);
    table.clear();
    std::size_t cut = 0;
    write([&](auto& out, const Layout& l) { cut = c.damage(out, l); });
    auto out = replay(table);
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(size_of(1), cut);
    EXPECT_EQ(value_of("a"), "1");
    EXPECT_EQ(value_of("d"), "<absent>");  // whole, but after the cut
    EXPECT_EQ(value_of("e"), "<absent>");
    auto again = replay(table);  // what was cut leaves a log that replays as it is
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(size_of(1), cut);
  }
}

TEST_F(UnsyncedBatchTest, DamageInsideTheSyncedPartRefuses) {
  // The second batch's marker says the first was synced: damage to it is no torn write. The
  // marker after the damage is found although the damage hides where it starts.
  struct Case {
    const char* name;
    std::function<void(std::vector<char>&)> damage;
    std::size_t at;  // offset of the damaged record
  };
  const std::size_t a = SEGMENT_HEADER + synced_size();
  const Case cases[] = {
      {"a byte of a's value", [&](auto& out) { out[a + put_size(1, 1) - 1 - SEGMENT_HEADER] ^= 1; },
       a},
      {"a's length", [&](auto& out) { put_u64(out.data() + (a - SEGMENT_HEADER), 1u << 20); }, a},
      {"a zeroed", [&](auto& out) { zero(out, a, a + put_size(1, 1)); }, a},
      {"the first marker", [](auto& out) { out[20] ^= 1; }, SEGMENT_HEADER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(WRITELOG_DIR);
    write([&](auto& out, const Layout&) { c.damage(out); });
    expect_refused(1, c.at, "a damaged record before whole ones");
  }
}

TEST_F(UnsyncedBatchTest, AMarkerClaimingMoreThanTheBytesBeforeItIsNoMarker) {
  // A client's value may hold the bytes of a whole marker frame. One that claims a synced
  // offset past its own place was not written by the log, and the hole before it stays a
  // torn tail.
  std::size_t cut = 0;
  write([&](auto& out, const Layout& l) {
    std::vector<char> fake;
    append_synced(fake, 1u << 30);
    const std::size_t at = l.at[2] + 40 - SEGMENT_HEADER;  // inside d's 100-byte value
    std::copy(fake.begin(), fake.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    zero(out, l.at[1], l.at[2]);
    cut = l.at[1];
  });
  auto out = replay(table);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(size_of(1), cut);
  EXPECT_EQ(value_of("b"), std::string(100, 'v'));
  EXPECT_EQ(value_of("d"), "<absent>");
}

}  // namespace
}  // namespace kord::writelog
