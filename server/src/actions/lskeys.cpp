// LSKEYS [count]: up to count keys (10 by default) as a flat array, in iteration order.

#include <cstdint>
#include <optional>
#include <string_view>

#include "actions/actions.h"
#include "actions/arity.h"
#include "coredb/data.h"
#include "resp/responses.h"
#include "resp/writable.h"

namespace kord::actions {

namespace {

constexpr std::uint64_t DEFAULT_COUNT = 10;

// One optional leading '+', then one or more decimal digits and nothing else, within 64 bits.
std::optional<std::uint64_t> parse_count(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

void lskeys(const coredb::CoreDB& db, resp::ProtocolConnectionExt& con, Args args) {
  if (!arity::accept_arity(arity::at_most_one(args), con)) return;
  std::uint64_t count = DEFAULT_COUNT;
  if (!args.empty()) {
    const auto parsed = parse_count(args[0]);
    if (!parsed) {
      con.write_response(resp::Raw{resp::responses::groups::WRONGTYPE_ERR});
      return;
    }
    count = *parsed;
  }
  // get_keys reserves no more than the table holds, so a huge count costs nothing extra.
  const auto keys = db.table().get_keys(count);
  con.write_flat_array_header(keys.size());
  for (const coredb::Data& key : keys) con.write_response(resp::BytesWrapper{key});
}

}  // namespace kord::actions
