// A save that ran while writes were taken back is made again, so that the file never keeps a
// write whose answer was the server error.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "coredb/undo.h"
#include "diskstore/testing_fs.h"
#include "writelog/record.h"
#include "writelog/writelog.h"

namespace kord::writelog {
namespace {

using namespace std::chrono_literals;
using Table = std::map<std::string, std::string>;

class SaveCoveredTest : public diskstore::testing::ScratchDirTest {
 protected:
  Table contents() const {
    Table out;
    table.for_each(
        [&](const coredb::Data& k, const coredb::Data& v) { out.emplace(k.view(), v.view()); });
    return out;
  }
  // A write as an action makes it with `always`: in the table, its record and undo held.
  void write(WriteLog& log, const std::string& key, const std::string& value) {
    coredb::Undo undo;
    auto stamp = log.stamp(&undo);
    table.insert(coredb::Data(key), coredb::Data(value), &stamp);
    append_put(record, stamp.seq(), key, value);
    undos.push_back(std::move(undo));
  }
  // Appends the held record and has its sync fail: the log has taken the write back when
  // this returns.
  void fail_its_sync(WriteLog& log) {
    fs.fail("fdatasync", EIO, 1);
    std::promise<bool> done;
    log.when_settled(log.append_encoded({record.data(), record.size()}, 1, undos),
                     [&done](bool ok) { done.set_value(ok); });
    auto settled = done.get_future();
    ASSERT_EQ(settled.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(settled.get());
  }

  diskstore::testing::FaultyFs fs;
  coredb::Coremap table;
  std::vector<char> record;
  std::vector<coredb::Undo> undos;
};

TEST_F(SaveCoveredTest, ASaveDuringWhichWritesWereTakenBackIsMadeAgain) {
  auto opened = WriteLog::open(SyncPolicy::Always, {}, fs);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  auto log = *opened;
  table.insert(coredb::Data("kept"), coredb::Data("1"));
  std::vector<Table> saved;
  auto result = save_covered(*log, table, [&](const coredb::Coremap&) {
    if (saved.empty()) {
      // The save reads the table while the write is in it; its sync fails afterwards.
      write(*log, "lost", "2");
      saved.push_back(contents());
      fail_its_sync(*log);
    } else {
      saved.push_back(contents());
    }
    return std::expected<void, std::string>();
  });
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(contents(), (Table{{"kept", "1"}}));
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved.back(), (Table{{"kept", "1"}}));
  log->stop();
}

}  // namespace
}  // namespace kord::writelog
