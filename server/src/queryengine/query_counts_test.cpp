// The dispatcher's query and answer counts: each query moves exactly its action's count and
// its answer's code, on this thread's block.

#include "queryengine/query_counts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "queryengine/test_session.h"
#include "resp/responses.h"

namespace kord::queryengine {
namespace {

using testing::Session;

std::size_t query_slot_of(std::string_view label) {
  const auto labels = query_labels();
  const auto found = std::find(labels.begin(), labels.end(), label);
  EXPECT_NE(found, labels.end()) << label;
  return static_cast<std::size_t>(found - labels.begin());
}

std::size_t answer_slot_of(std::string_view label) {
  const auto found = std::find(ANSWER_CODE_LABELS.begin(), ANSWER_CODE_LABELS.end(), label);
  EXPECT_NE(found, ANSWER_CODE_LABELS.end()) << label;
  return static_cast<std::size_t>(found - ANSWER_CODE_LABELS.begin());
}

// The counts that moved between two readings, as "label=n" texts, so that a failure shows
// everything that moved.
std::vector<std::string> moved(const QueryCounts& before, const QueryCounts& after) {
  std::vector<std::string> out;
  const auto labels = query_labels();
  for (std::size_t i = 0; i < QUERY_SLOTS; ++i) {
    if (after.queries[i] != before.queries[i]) {
      out.push_back("query " + std::string(labels[i]) + "=" +
                    std::to_string(after.queries[i] - before.queries[i]));
    }
  }
  for (std::size_t i = 0; i < ANSWER_SLOTS; ++i) {
    if (after.answers[i] != before.answers[i]) {
      out.push_back("answer " + std::string(ANSWER_CODE_LABELS[i]) + "=" +
                    std::to_string(after.answers[i] - before.answers[i]));
    }
  }
  return out;
}

TEST(QueryCounts, EachQueryCountsItsActionAndItsAnswerCode) {
  struct Case {
    std::string_view what;
    std::string_view packet;
    std::vector<std::string> moved;
  };
  const Case cases[] = {
      {"a value", "*1\n_2\n+3\nGET\n+1\nk\n", {"query GET=1", "answer 0=1"}},
      {"lower-case name", "*1\n_2\n+3\nget\n+1\nk\n", {"query GET=1", "answer 0=1"}},
      {"not found", "*1\n_2\n+3\nGET\n+1\nx\n", {"query GET=1", "answer 1=1"}},
      {"okay", "*1\n_3\n+3\nSET\n+1\nn\n+1\n1\n", {"query SET=1", "answer 0=1"}},
      {"overwrite error", "*1\n_3\n+3\nSET\n+1\nk\n+1\n1\n", {"query SET=1", "answer 2=1"}},
      {"action error", "*1\n_2\n+3\nSET\n+1\nk\n", {"query SET=1", "answer 3=1"}},
      {"a count", "*1\n_1\n+6\nDBSIZE\n", {"query DBSIZE=1", "answer 0=1"}},
      {"an array", "*1\n_3\n+4\nMGET\n+1\nk\n+1\nx\n", {"query MGET=1", "answer 0=1"}},
      {"the greeting", "*1\n_1\n+4\nHEYA\n", {"query HEYA=1", "answer 0=1"}},
      {"unknown name", "*1\n_1\n+3\nFOO\n", {"query unknown=1", "answer Unknown action=1"}},
      {"empty flat array", "*1\n_0\n", {"query unknown=1", "answer 4=1"}},
      {"not a flat array", "*1\n+3\nGET\n", {"query unknown=1", "answer 7=1"}},
      {"snapshots off",
       "*1\n_1\n+6\nMKSNAP\n",
       {"query MKSNAP=1", "answer err-snapshot-disabled=1"}},
      {"bad snapshot name",
       "*1\n_2\n+6\nMKSNAP\n+4\n../x\n",
       {"query MKSNAP=1", "answer err-invalid-snapshot-name=1"}},
      {"a batch counts each element",
       "*3\n_2\n+3\nGET\n+1\nk\n_2\n+3\nGET\n+1\nx\n_0\n",
       {"query GET=2", "query unknown=1", "answer 0=1", "answer 1=1", "answer 4=1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Session session;
    session.put("k", "v");
    const auto before = query_counts();
    session.send(c.packet);
    EXPECT_EQ(moved(before, query_counts()), c.moved);
  }
}

// Every action of the table has its own slot, labelled with its name.
TEST(QueryCounts, EveryActionCountsUnderItsOwnName) {
  const auto labels = query_labels();
  EXPECT_EQ(labels.back(), UNKNOWN_ACTION_LABEL);
  for (std::size_t i = 0; i + 1 < labels.size(); ++i) {
    SCOPED_TRACE(labels[i]);
    Session session;
    std::string lower(labels[i]);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return static_cast<char>(c - 'A' + 'a'); });
    // Some actions answer a bare name with an error; the query counts all the same. FLUSHDB
    // and MKSNAP run on an empty table without snapshots, so nothing is left to the disk.
    const auto before = query_counts();
    session.run({lower});
    const auto after = query_counts();
    EXPECT_EQ(after.queries[i] - before.queries[i], 1u);
    EXPECT_EQ(after.queries[query_slot_of(UNKNOWN_ACTION_LABEL)],
              before.queries[query_slot_of(UNKNOWN_ACTION_LABEL)]);
  }
}

TEST(QueryCounts, AnswerSlotsFollowTheWireBytes) {
  namespace groups = resp::responses::groups;
  struct Case {
    std::string_view answer;
    std::string_view label;
  };
  const Case cases[] = {
      {groups::OKAY, "0"},
      {groups::NIL, "1"},
      {groups::OVERWRITE_ERR, "2"},
      {groups::ACTION_ERR, "3"},
      {groups::PACKET_ERR, "4"},
      {groups::SERVER_ERR, "5"},
      {"!1\n6\n", "6"},
      {groups::WRONGTYPE_ERR, "7"},
      {groups::UNKNOWN_ACTION, "Unknown action"},
      {groups::SNAPSHOT_BUSY, "err-snapshot-busy"},
      {groups::SNAPSHOT_DISABLED, "err-snapshot-disabled"},
      {groups::SNAPSHOT_ILLEGAL_NAME, "err-invalid-snapshot-name"},
      {groups::READONLY_REPLICA, "err-readonly-replica"},
      {groups::NOT_PRIMARY, "err-not-primary"},
      {groups::HEYA, "0"},
      {"+1\n!\n", "0"},
      {":2\n10\n", "0"},
      {"&1\n!1\n1\n", "0"},
      // Not a code digit: a text error of one or two bytes, and a text error no label names.
      {"!1\n8\n", "other"},
      {"!2\n10\n", "other"},
      {"!5\nwhat?\n", "other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.answer));
    EXPECT_EQ(ANSWER_CODE_LABELS[answer_slot(c.answer)], c.label);
  }
  EXPECT_EQ(answer_slot_of("other"), ANSWER_SLOTS - 1);
}

}  // namespace
}  // namespace kord::queryengine
