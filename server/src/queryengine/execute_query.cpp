// execute_query: one response packet per query, flushed once.

#include <utility>
#include <variant>

#include "queryengine/queryengine.h"

namespace kord::queryengine {

void execute_query(const coredb::CoreDB& db, protocol::Query&& query,
                   resp::ProtocolConnectionExt& con) {
  if (auto* single = std::get_if<protocol::Single>(&query)) {
    con.write_simple_query_header();
    execute_simple(db, con, std::move(single->element));
  } else {
    auto& batch = std::get<protocol::Pipelined>(query).elements;
    con.append('*');
    con.append_decimal(batch.size());
    con.append('\n');
    for (auto& element : batch) execute_simple(db, con, std::move(element));
  }
  con.flush_output();
}

}  // namespace kord::queryengine
