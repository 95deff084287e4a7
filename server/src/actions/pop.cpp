// POP key...: removes each key and answers an array of the removed values.

#include "actions/actions.h"
#include "actions/arity.h"
#include "actions/logged_writes.h"
#include "coredb/data.h"
#include "resp/responses.h"
#include "resp/writable.h"

namespace kord::actions {

void pop(const coredb::CoreDB& db, resp::ProtocolConnectionExt& con, Args args) {
  if (!arity::accept_arity(arity::at_least_one(args), con)) return;
  if (!arity::accept_write(db, con)) return;
  TableWriter writer(db, con);
  con.write_array_length(args.size());
  for (const std::string& key : args) {
    // A save that fails during a long POP must stop the remaining removals, so the flag is
    // read again for every key; a refused key is left in place.
    if (writes_refused(db)) {
      con.write_response(resp::Raw{resp::responses::groups::SERVER_ERR});
    } else if (auto value = writer.remove(key)) {
      con.write_response(resp::BytesWrapper{*value});
    } else {
      con.write_response(resp::Raw{resp::responses::groups::NIL});
    }
  }
}

}  // namespace kord::actions
