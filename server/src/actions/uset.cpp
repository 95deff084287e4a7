// USET key value...: stores every pair, new or replacing; answers the number of pairs.

#include <cstddef>

#include "actions/actions.h"
#include "actions/arity.h"
#include "actions/logged_writes.h"
#include "actions/memory_gate.h"
#include "coredb/data.h"
#include "resp/responses.h"
#include "resp/writable.h"

namespace kord::actions {

void uset(const coredb::CoreDB& db, resp::ProtocolConnectionExt& con, Args args) {
  if (!arity::accept_arity(arity::pairs(args), con)) return;
  if (!arity::accept_write(db, con)) return;
  if (!arity::accept_growth(con)) return;
  TableWriter writer(db, con);
  for (std::size_t i = 0; i < args.size(); i += 2) {
    writer.insert(coredb::Data(args[i]), coredb::Data(args[i + 1]));
  }
  con.write_response(resp::SizeInt{args.size() / 2});
}

}  // namespace kord::actions
