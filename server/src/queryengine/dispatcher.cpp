// execute_simple: checks the query's shape, finds the named action, runs it and counts both.

#include <array>
#include <cstddef>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "actions/actions.h"
#include "admin/mksnap.h"
#include "coredb/write_fence.h"
#include "queryengine/query_counts.h"
#include "queryengine/queryengine.h"
#include "resp/responses.h"
#include "resp/writable.h"

namespace kord::queryengine {

namespace {

using Action = void (*)(const coredb::CoreDB&, resp::ProtocolConnectionExt&, actions::Args);
// An action that may leave its disk work to the blocking pool instead of answering at once.
using DeferringAction = std::optional<admin::BlockingJob> (*)(const coredb::CoreDB&,
                                                              resp::ProtocolConnectionExt&,
                                                              actions::Args);

struct Entry {
  std::string_view name;
  Action run;
  DeferringAction run_deferring = nullptr;  // set instead of `run`
};

// Names grouped by length: a lookup compares only names of the right length, and a name of
// any other length is unknown without a single comparison. An entry's place in the table is
// also its slot in the query counts.
constexpr Entry ACTIONS[] = {
    // Length 3.
    {"GET", actions::get},
    {"SET", actions::set},
    {"DEL", actions::del},
    {"POP", actions::pop},
    // Length 4.
    {"HEYA", actions::heya},
    {"MSET", actions::mset},
    {"MGET", actions::mget},
    {"SSET", actions::sset},
    {"SDEL", actions::sdel},
    {"USET", actions::uset},
    // Length 6.
    {"UPDATE", actions::update},
    {"EXISTS", actions::exists},
    {"DBSIZE", actions::dbsize},
    {"KEYLEN", actions::keylen},
    {"LSKEYS", actions::lskeys},
    {"MKSNAP", nullptr, admin::mksnap},
    // Length 7.
    {"MUPDATE", actions::mupdate},
    {"SUPDATE", actions::supdate},
    {"FLUSHDB", actions::flushdb}};
static_assert(std::size(ACTIONS) == ACTION_COUNT);

constexpr std::span<const Entry> LENGTH_3 = std::span(ACTIONS).subspan(0, 4);
constexpr std::span<const Entry> LENGTH_4 = std::span(ACTIONS).subspan(4, 6);
constexpr std::span<const Entry> LENGTH_6 = std::span(ACTIONS).subspan(10, 6);
constexpr std::span<const Entry> LENGTH_7 = std::span(ACTIONS).subspan(16, 3);

constexpr bool all_of_length(std::span<const Entry> entries, std::size_t length) {
  for (const Entry& entry : entries) {
    if (entry.name.size() != length) return false;
  }
  return true;
}
static_assert(all_of_length(LENGTH_3, 3) && all_of_length(LENGTH_4, 4) &&
              all_of_length(LENGTH_6, 6) && all_of_length(LENGTH_7, 7));

constexpr std::array<std::string_view, QUERY_SLOTS> QUERY_LABELS = [] {
  std::array<std::string_view, QUERY_SLOTS> labels{};
  for (std::size_t i = 0; i < ACTION_COUNT; ++i) labels[i] = ACTIONS[i].name;
  labels[UNKNOWN_ACTION_SLOT] = UNKNOWN_ACTION_LABEL;
  return labels;
}();

const Entry* find_in(std::span<const Entry> entries, std::string_view name) {
  for (const Entry& entry : entries) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

const Entry* find_action(std::string_view name) {
  switch (name.size()) {
    case 3:
      return find_in(LENGTH_3, name);
    case 4:
      return find_in(LENGTH_4, name);
    case 6:
      return find_in(LENGTH_6, name);
    case 7:
      return find_in(LENGTH_7, name);
    default:
      return nullptr;
  }
}

// Answers without running an action, counted under "unknown".
void answer_unknown(resp::ProtocolConnectionExt& con, std::string_view answer) {
  count_query(UNKNOWN_ACTION_SLOT);
  count_answer(answer_slot(answer));
  con.write_response(resp::Raw{answer});
}

// Bytes of multi-byte UTF-8 characters are all >= 0x80 and stay untouched.
void ascii_upper_in_place(std::string& text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
}

}  // namespace

std::span<const std::string_view, QUERY_SLOTS> query_labels() { return QUERY_LABELS; }

std::optional<admin::BlockingJob> execute_simple(const coredb::CoreDB& db,
                                                 resp::ProtocolConnectionExt& con,
                                                 protocol::Element&& element) {
  auto* items = std::get_if<protocol::FlatArray>(&element.value);
  if (items == nullptr) {
    answer_unknown(con, resp::responses::groups::WRONGTYPE_ERR);
    return std::nullopt;
  }
  if (items->empty()) {
    answer_unknown(con, resp::responses::groups::PACKET_ERR);
    return std::nullopt;
  }
  std::string& name = items->front();
  ascii_upper_in_place(name);
  const Entry* action = find_action(name);
  if (action == nullptr) {
    answer_unknown(con, resp::responses::groups::UNKNOWN_ACTION);
    return std::nullopt;
  }
  count_query(static_cast<std::size_t>(action - ACTIONS));
  auto args = actions::Args(*items).subspan(1);
  const auto begin = con.pending().size();
  if (action->run_deferring != nullptr) {
    auto job = action->run_deferring(db, con, args);
    // A deferred answer is counted when it is written (PendingQuery::finish).
    if (!job) count_answer(answer_slot(con.pending().substr(begin)));
    return job;
  }
  const auto holds = con.hold_count();
  {
    // A write marked under way by the write gate ends with its action, however it ends.
    struct Leave {
      ~Leave() { coredb::write_fence::leave(); }
    } leave;
    action->run(db, con, args);
  }
  // A held write's answer may only leave once its record is synced or confirmed by replicas
  // (see output.h); it is counted when the connection lets it go, with the answer the client
  // then gets.
  if (con.hold_count() != holds) {
    con.mark_held_answer(begin);
  } else {
    count_answer(answer_slot(con.pending().substr(begin)));
  }
  return std::nullopt;
}

}  // namespace kord::queryengine
