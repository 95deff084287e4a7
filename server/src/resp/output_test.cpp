#include "resp/output.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "coredb/data.h"
#include "resp/responses.h"

namespace kord::resp {
namespace {

using namespace std::literals;
using coredb::Data;
using Kind = RespCode::Kind;
namespace groups = responses::groups;
namespace full = responses::full_responses;

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

struct WriteCase {
  const char* name;
  std::function<void(ProtocolConnectionExt&)> write;
  std::string expected;
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class WriteTable : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WriteTable, WritesExactBytes) {
  ProtocolConnectionExt out;
  GetParam().write(out);
  EXPECT_EQ(out.pending(), GetParam().expected);
}

void write_value(ProtocolConnectionExt& out, std::string_view bytes) {
  const Data value(bytes);
  out.write_response(BytesWrapper{value});
}

std::string case_name(const ::testing::TestParamInfo<WriteCase>& param_info) {
  return param_info.param.name;
}

const WriteCase WRITE_CASES[] = {
    {"empty_value", [](auto& o) { write_value(o, ""); }, "+0\n\n"},
    {"short_value", [](auto& o) { write_value(o, "hello"); }, "+5\nhello\n"},
    {"value_with_lf_and_nul", [](auto& o) { write_value(o, "a\n\0b"sv); }, "+4\na\n\0b\n"s},
    {"shared_heap_value", [](auto& o) { write_value(o, "0123456789abcdefXYZ"); },
     "+19\n0123456789abcdefXYZ\n"},
    {"size_zero", [](auto& o) { o.write_response(SizeInt{0}); }, ":1\n0\n"},
    {"size_nine", [](auto& o) { o.write_response(SizeInt{9}); }, ":1\n9\n"},
    {"size_ten", [](auto& o) { o.write_response(SizeInt{10}); }, ":2\n10\n"},
    {"size_1234", [](auto& o) { o.write_response(SizeInt{1234}); }, ":4\n1234\n"},
    {"size_max", [](auto& o) { o.write_response(SizeInt{U64_MAX}); },
     ":20\n18446744073709551615\n"},
    {"code_not_found", [](auto& o) { o.write_response(RespCode(Kind::NotFound)); }, "!1\n1\n"},
    {"code_other_error", [](auto& o) { o.write_response(RespCode(Kind::OtherError)); }, "!1\n6\n"},
    {"code_wrongtype", [](auto& o) { o.write_response(RespCode(Kind::Wrongtype)); }, "!1\n7\n"},
    {"code_item",
     [](auto& o) {
       const RespCode c(Kind::ServerError);
       o.write_response(RespCodeItem{c});
     },
     "!1\n5\n"},
    {"error_text", [](auto& o) { o.write_response(RespCode::error_string("Unknown action")); },
     "!14\nUnknown action\n"},
    {"error_text_empty", [](auto& o) { o.write_response(RespCode::error_string("")); }, "!0\n\n"},
    {"array_header_zero", [](auto& o) { o.write_array_length(0); }, "&0\n"},
    {"array_header_max", [](auto& o) { o.write_array_length(U64_MAX); }, "&18446744073709551615\n"},
    {"flat_array_header_three", [](auto& o) { o.write_flat_array_header(3); }, "_3\n"},
    {"simple_query_header", [](auto& o) { o.write_simple_query_header(); }, "*1\n"},
    {"raw_group", [](auto& o) { o.write_response(Raw{groups::HEYA}); }, "+4\nHEY!\n"},
    {"whole_mget_answer",
     [](auto& o) {
       o.write_simple_query_header();
       o.write_array_length(2);
       write_value(o, "v");
       o.write_response(Raw{groups::NIL});
     },
     "*1\n&2\n+1\nv\n!1\n1\n"},
    {"whole_lskeys_answer",
     [](auto& o) {
       o.write_simple_query_header();
       o.write_flat_array_header(2);
       write_value(o, "k1");
       write_value(o, "k2");
     },
     "*1\n_2\n+2\nk1\n+2\nk2\n"},
};
INSTANTIATE_TEST_SUITE_P(Encodings, WriteTable, ::testing::ValuesIn(WRITE_CASES), case_name);

TEST(RespCodeDigits, FollowTheWireMappingNotTheDeclarationOrder) {
  const std::pair<Kind, char> cases[] = {
      {Kind::Okay, '0'},        {Kind::NotFound, '1'},    {Kind::OverwriteError, '2'},
      {Kind::ActionError, '3'}, {Kind::PacketError, '4'}, {Kind::ServerError, '5'},
      {Kind::OtherError, '6'},  {Kind::Wrongtype, '7'},
  };
  for (const auto& [kind, digit] : cases) {
    EXPECT_EQ(RespCode(kind).digit(), digit) << static_cast<int>(kind);
  }
}

TEST(RespCodeDigits, ErrorStringHasNoDigit) {
  EXPECT_DEATH(RespCode::error_string("x").digit(), "has no code digit");
}

// Each prepared answer is the writer's own encoding of the element it stands for, so the fixed
// answers and the computed ones can never disagree on the wire.
TEST(PreparedResponses, MatchTheWriterEncoding) {
  struct Case {
    std::string_view prepared;
    RespCode code;
  };
  const Case cases[] = {
      {groups::OKAY, Kind::Okay},
      {groups::NIL, Kind::NotFound},
      {groups::OVERWRITE_ERR, Kind::OverwriteError},
      {groups::ACTION_ERR, Kind::ActionError},
      {groups::PACKET_ERR, Kind::PacketError},
      {groups::SERVER_ERR, Kind::ServerError},
      {groups::WRONGTYPE_ERR, Kind::Wrongtype},
      {groups::UNKNOWN_ACTION, RespCode::error_string("Unknown action")},
      {groups::SNAPSHOT_BUSY, RespCode::error_string("err-snapshot-busy")},
      {groups::SNAPSHOT_DISABLED, RespCode::error_string("err-snapshot-disabled")},
      {groups::SNAPSHOT_ILLEGAL_NAME, RespCode::error_string("err-invalid-snapshot-name")},
      {groups::READONLY_REPLICA, RespCode::error_string("err-readonly-replica")},
  };
  for (const auto& c : cases) {
    ProtocolConnectionExt out;
    out.write_response(c.code);
    EXPECT_EQ(out.pending(), c.prepared);
  }
  ProtocolConnectionExt heya;
  write_value(heya, "HEY!");
  EXPECT_EQ(heya.pending(), groups::HEYA);
  EXPECT_EQ(full::R_PACKET_ERR, "*1\n"s + std::string(groups::PACKET_ERR));
  EXPECT_EQ(full::R_WRONGTYPE_ERR, "*1\n"s + std::string(groups::WRONGTYPE_ERR));
}

TEST(OutputBuffer, ItemStraddlingTheInitialCapacityIsKeptWhole) {
  ProtocolConnectionExt out;
  const std::string filler(ProtocolConnectionExt::INITIAL_CAPACITY - 2, 'f');
  out.append(filler);
  out.write_response(SizeInt{1234});
  out.write_response(RespCode(Kind::Okay));
  EXPECT_EQ(out.pending(), filler + ":4\n1234\n!1\n0\n");
}

TEST(OutputBuffer, ValueMuchLargerThanTheBufferIsWrittenWhole) {
  const std::string big(100000, 'b');
  ProtocolConnectionExt out;
  out.write_simple_query_header();
  write_value(out, big);
  EXPECT_EQ(out.pending(), "*1\n+100000\n" + big + "\n");
}

TEST(OutputBuffer, ConsumeDropsTheSentPrefix) {
  ProtocolConnectionExt out;
  out.append("*1\n!1\n0\n");
  out.consume(3);
  EXPECT_EQ(out.pending(), "!1\n0\n");
  out.consume(0);
  EXPECT_EQ(out.pending(), "!1\n0\n");
  out.consume(100);  // more than is pending
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(out.pending(), "");
  out.append("+0\n\n");
  EXPECT_EQ(out.pending(), "+0\n\n");
}

TEST(OutputBuffer, FlushMarksResponsesWithoutTouchingTheBytes) {
  ProtocolConnectionExt out;
  out.write_response(Raw{full::R_PACKET_ERR});
  out.flush_output();
  out.write_response(Raw{full::R_WRONGTYPE_ERR});
  out.flush_output();
  EXPECT_EQ(out.flush_count(), 2u);
  EXPECT_EQ(out.pending(), "*1\n!1\n4\n*1\n!1\n7\n");
}

// A connection drains part of its buffer at a time while answers keep arriving: the pending
// bytes must always be exactly what was written and not yet consumed, through every slide,
// reallocation and release of the buffer. Checked against a plain string as the model.
TEST(OutputBuffer, InterleavedAppendsAndConsumesMatchAModel) {
  ProtocolConnectionExt out;
  std::string model;
  std::uint32_t seed = 12345;
  auto next = [&seed](std::uint32_t bound) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % bound;
  };
  std::uint64_t written = 0;
  for (int step = 0; step < 1000; ++step) {
    const auto action = next(10);
    if (action < 6) {
      // Mostly small pieces, sometimes one bigger than the whole initial buffer.
      const std::size_t len = next(20) == 0 ? 20000 + next(600000) : next(300);
      std::string piece(len, '\0');
      for (auto& c : piece) c = static_cast<char>('a' + (written++ % 26));
      out.append(piece);
      model += piece;
    } else if (action < 9) {
      const std::size_t n = next(static_cast<std::uint32_t>(model.size() + 1));
      out.consume(n);
      model.erase(0, n);
    } else {
      out.clear();
      model.clear();
    }
    ASSERT_EQ(out.pending().size(), model.size()) << "step " << step;
    ASSERT_TRUE(out.pending() == model) << "step " << step;
  }
}

// One response as the engine writes it: "*1\n", the answer (held when `position` is not 0,
// as the dispatcher marks a logged write's answer), and the end of the response.
void respond(ProtocolConnectionExt& out, std::string_view answer, std::uint64_t position = 0) {
  out.write_simple_query_header();
  const auto begin = out.pending().size();
  out.append(answer);
  if (position != 0) {
    out.hold_until(HoldCause::Log, position);
    out.mark_held_answer(begin);
  }
  out.flush_output();
}

TEST(HeldAnswers, NothingFromAHeldResponseOnLeavesBeforeItIsReleased) {
  ProtocolConnectionExt out;
  respond(out, "&0\n");
  respond(out, "!1\n0\n", 7);
  respond(out, "_0\n");
  respond(out, "!1\n0\n", 9);
  EXPECT_TRUE(out.holding());
  EXPECT_EQ(out.first_held_position(HoldCause::Log), 7u);
  // Not even the held response's header, nor the unheld answer behind it.
  EXPECT_EQ(out.sendable(), "*1\n&0\n");
  out.consume(out.sendable().size());
  EXPECT_EQ(out.sendable(), "");
  out.release_first_held(true);
  EXPECT_EQ(out.first_held_position(HoldCause::Log), 9u);
  EXPECT_EQ(out.sendable(), "*1\n!1\n0\n*1\n_0\n");
  out.release_first_held(true);
  EXPECT_FALSE(out.holding());
  EXPECT_EQ(out.sendable(), out.pending());
  EXPECT_EQ(out.pending(), "*1\n!1\n0\n*1\n_0\n*1\n!1\n0\n");
}

TEST(HeldAnswers, EachCauseKeepsTheHighestPositionItsActionHeldFor) {
  ProtocolConnectionExt out;
  const auto t1 = std::chrono::steady_clock::time_point(std::chrono::seconds(5));
  const auto t2 = t1 + std::chrono::milliseconds(3);
  out.write_simple_query_header();
  auto begin = out.pending().size();
  out.append("!1\n0\n");
  // One action that held for both causes, more than once each (a multi-key write).
  out.hold_until(HoldCause::Replicas, 12, t1);
  out.hold_until(HoldCause::Log, 4);
  out.hold_until(HoldCause::Replicas, 10, t2);
  out.hold_until(HoldCause::Log, 3);
  out.mark_held_answer(begin);
  out.flush_output();
  // The next action holds for the replicas only: nothing of the first one carries over.
  out.write_simple_query_header();
  begin = out.pending().size();
  out.append("!1\n0\n");
  out.hold_until(HoldCause::Replicas, 13, t2);
  out.mark_held_answer(begin);
  out.flush_output();
  EXPECT_EQ(out.hold_count(), 5u);
  ASSERT_EQ(out.held_count(), 2u);
  EXPECT_EQ(out.first_held_position(HoldCause::Log), 4u);
  EXPECT_EQ(out.first_held_position(HoldCause::Replicas), 12u);
  EXPECT_EQ(out.first_held_since(), t2);
  out.release_first_held(true);
  EXPECT_EQ(out.first_held_position(HoldCause::Log), 0u);
  EXPECT_EQ(out.first_held_position(HoldCause::Replicas), 13u);
}

TEST(HeldAnswers, AFailedOneIsReplacedAndThoseBehindItKeepTheirPlace) {
  struct Case {
    const char* name;
    std::string_view replacement;
  };
  // The same length as the answer (replaced in place), shorter and longer (the rest moves).
  for (const Case& c : {Case{"same length", "!1\n5\n"}, Case{"shorter", "!0\n"},
                        Case{"longer", "!2\n5\nxxxxxxxx"}}) {
    SCOPED_TRACE(c.name);
    ProtocolConnectionExt out;
    respond(out, "!1\n0\n", 3);
    respond(out, "&0\n");
    respond(out, "!1\n0\n", 4);
    respond(out, "_0\n");
    out.release_first_held(false, c.replacement);
    EXPECT_EQ(out.sendable(), "*1\n"s + std::string(c.replacement) + "*1\n&0\n");
    out.release_first_held(true);
    EXPECT_EQ(out.pending(), "*1\n"s + std::string(c.replacement) + "*1\n&0\n*1\n!1\n0\n*1\n_0\n");
    // A later answer held behind the new bytes still stops where its response begins.
    respond(out, "!1\n0\n", 5);
    out.consume(4);
    out.release_first_held(false, c.replacement);
    EXPECT_EQ(out.pending().substr(out.pending().size() - c.replacement.size() - 3),
              "*1\n"s + std::string(c.replacement));
  }
}

TEST(HeldAnswers, AConnectionThatAlwaysHoldsSomethingKeepsOrderOverManyRounds) {
  // Two answers held at a time, the first released (or failed) while new ones come behind,
  // with sends in between; checked against a model of what each response ends up as.
  ProtocolConnectionExt out;
  std::vector<std::string> responses;  // each response as it must finally leave
  std::deque<std::size_t> held;        // the indexes of the held ones, in order
  std::size_t sent_before = 0;         // responses wholly sent
  std::string sent;
  std::uint64_t next = 1;
  const auto add = [&](bool logged) {
    responses.push_back(logged ? "*1\n!1\n0\n" : "*1\n&0\n");
    if (logged) held.push_back(responses.size() - 1);
    respond(out, responses.back().substr(3), logged ? next++ : 0);
  };
  add(true);
  for (int round = 0; round < 1000; ++round) {
    add(round % 3 != 0);
    add(true);
    const bool synced = round % 7 != 0;
    if (!synced) responses[held.front()] = "*1\n!1\n5\n";
    out.release_first_held(synced, "!1\n5\n");
    held.pop_front();
    sent += out.sendable();
    out.consume(out.sendable().size());
    // Exactly the responses before the first held one have left.
    while (sent_before < held.front()) ++sent_before;
    std::string expected;
    for (std::size_t k = 0; k < sent_before; ++k) expected += responses[k];
    ASSERT_EQ(sent, expected) << "round " << round;
  }
  while (out.holding()) out.release_first_held(true);
  sent += out.pending();
  std::string expected;
  for (const auto& r : responses) expected += r;
  EXPECT_EQ(sent, expected);
}

}  // namespace
}  // namespace kord::resp
