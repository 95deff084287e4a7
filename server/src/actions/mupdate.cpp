// MUPDATE key value...: updates every pair whose key exists; answers how many were updated.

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

void mupdate(const coredb::CoreDB& db, resp::ProtocolConnectionExt& con, Args args) {
  if (!arity::accept_arity(arity::pairs(args), con)) return;
  if (!arity::accept_write(db, con)) return;
  if (!arity::accept_updates(db, con, args)) return;
  TableWriter writer(db, con);
  std::uint64_t updated = 0;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (writer.update_if_present(coredb::Data(args[i]), coredb::Data(args[i + 1]))) ++updated;
  }
  con.write_response(resp::SizeInt{updated});
}

}  // namespace kord::actions
