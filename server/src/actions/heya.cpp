// HEYA [anything]: the liveness probe; arguments are ignored.

#include "actions/actions.h"
#include "actions/arity.h"
#include "coredb/data.h"
#include "resp/responses.h"
#include "resp/writable.h"

namespace kord::actions {

void heya(const coredb::CoreDB&, resp::ProtocolConnectionExt& con, Args) {
  con.write_response(resp::Raw{resp::responses::groups::HEYA});
}

}  // namespace kord::actions
