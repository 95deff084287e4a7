// EXISTS key...: how many of the arguments are present (a repeated key counts each time).

#include <cstdint>
#include <string>

#include "actions/actions.h"
#include "actions/arity.h"
#include "coredb/data.h"
#include "resp/responses.h"
#include "resp/writable.h"

namespace kord::actions {

void exists(const coredb::CoreDB& db, resp::ProtocolConnectionExt& con, Args args) {
  if (!arity::accept_arity(arity::at_least_one(args), con)) return;
  std::uint64_t present = 0;
  for (const std::string& key : args) {
    if (db.table().contains(key)) ++present;
  }
  con.write_response(resp::SizeInt{present});
}

}  // namespace kord::actions
