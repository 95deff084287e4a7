// MSET key value...: inserts every pair whose key is absent; answers how many were new.

#include <cstddef>
#include <cstdint>

#include "actions/actions.h"
#include "actions/arity.h"
#include "actions/logged_writes.h"
#include "actions/memory_gate.h"
#include "coredb/data.h"
#include "resp/responses.h"
#include "resp/writable.h"

namespace kord::actions {

void mset(const coredb::CoreDB& db, resp::ProtocolConnectionExt& con, Args args) {
  if (!arity::accept_arity(arity::pairs(args), con)) return;
  if (!arity::accept_write(db, con)) return;
  if (!arity::accept_growth(con)) return;
  TableWriter writer(db, con);
  std::uint64_t inserted = 0;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (writer.insert_if_absent(coredb::Data(args[i]), coredb::Data(args[i + 1]))) ++inserted;
  }
  con.write_response(resp::SizeInt{inserted});
}

}  // namespace kord::actions
