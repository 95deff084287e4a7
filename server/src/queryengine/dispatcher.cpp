// execute_simple: checks the query's shape, finds the named action and runs it.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "actions/actions.h"
#include "admin/mksnap.h"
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
// any other length is unknown without a single comparison.
constexpr Entry LENGTH_3[] = {
    {"GET", actions::get}, {"SET", actions::set}, {"DEL", actions::del}, {"POP", actions::pop}};
constexpr Entry LENGTH_4[] = {{"HEYA", actions::heya}, {"MSET", actions::mset},
                              {"MGET", actions::mget}, {"SSET", actions::sset},
                              {"SDEL", actions::sdel}, {"USET", actions::uset}};
constexpr Entry LENGTH_6[] = {
    {"UPDATE", actions::update}, {"EXISTS", actions::exists}, {"DBSIZE", actions::dbsize},
    {"KEYLEN", actions::keylen}, {"LSKEYS", actions::lskeys}, {"MKSNAP", nullptr, admin::mksnap},
};
constexpr Entry LENGTH_7[] = {
    {"MUPDATE", actions::mupdate}, {"SUPDATE", actions::supdate}, {"FLUSHDB", actions::flushdb}};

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

// Bytes of multi-byte UTF-8 characters are all >= 0x80 and stay untouched.
void ascii_upper_in_place(std::string& text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
}

}  // namespace

std::optional<admin::BlockingJob> execute_simple(const coredb::CoreDB& db,
                                                 resp::ProtocolConnectionExt& con,
                                                 protocol::Element&& element) {
  auto* items = std::get_if<protocol::FlatArray>(&element.value);
  if (items == nullptr) {
    con.write_response(resp::Raw{resp::responses::groups::WRONGTYPE_ERR});
    return std::nullopt;
  }
  if (items->empty()) {
    con.write_response(resp::Raw{resp::responses::groups::PACKET_ERR});
    return std::nullopt;
  }
  std::string& name = items->front();
  ascii_upper_in_place(name);
  const Entry* action = find_action(name);
  if (action == nullptr) {
    con.write_response(resp::Raw{resp::responses::groups::UNKNOWN_ACTION});
    return std::nullopt;
  }
  auto args = actions::Args(*items).subspan(1);
  if (action->run_deferring != nullptr) return action->run_deferring(db, con, args);
  const auto holds = con.log_hold_count();
  const auto begin = con.pending().size();
  action->run(db, con, args);
  // A logged write's answer may only leave once its record is synced (see output.h).
  if (con.log_hold_count() != holds) con.mark_held_answer(begin);
  return std::nullopt;
}

}  // namespace kord::queryengine
