// DEL key...: removes each key and counts the ones that were there.

#include <cstdint>
#include <string>

#include "actions/actions.h"
#include "actions/arity.h"
#include "actions/logged_writes.h"
#include "coredb/data.h"
#include "resp/responses.h"
#include "resp/writable.h"

namespace kord::actions {

void del(const coredb::CoreDB& db, resp::ProtocolConnectionExt& con, Args args) {
  if (!arity::accept_arity(arity::at_least_one(args), con)) return;
  if (!arity::accept_write(db, con)) return;
  TableWriter writer(db, con);
  std::uint64_t removed = 0;
  for (const std::string& key : args) {
    if (writer.remove(key)) ++removed;
  }
  con.write_response(resp::SizeInt{removed});
}

}  // namespace kord::actions
