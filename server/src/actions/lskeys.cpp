// LSKEYS [count]: up to count keys (10 by default) as a flat array, in iteration order.

#include <cstdint>
#include <optional>
#include <string_view>

#include "actions/actions.h"
#include "actions/arity.h"
#include "coredb/data.h"
#include "libkor/decimal.h"
#include "resp/responses.h"
#include "resp/writable.h"

namespace kord::actions {

namespace {

constexpr std::uint64_t DEFAULT_COUNT = 10;

}  // namespace

void lskeys(const coredb::CoreDB& db, resp::ProtocolConnectionExt& con, Args args) {
  if (!arity::accept_arity(arity::at_most_one(args), con)) return;
  std::uint64_t count = DEFAULT_COUNT;
  if (!args.empty()) {
    const auto parsed = libkor::parse_decimal<std::uint64_t>(args[0]);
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
