// SSET, SUPDATE and SDEL: check every key first, then write all of them.
//
// Each check is one lookup under its own shard lock and no lock spans the check and the
// write, so the all-or-nothing promise holds only against the action's own failure condition
// when no other client touches the same keys in between.

#include <cstddef>

#include "actions/actions.h"
#include "actions/arity.h"
#include "actions/logged_writes.h"
#include "actions/memory_gate.h"
#include "coredb/data.h"
#include "resp/responses.h"
#include "resp/writable.h"

namespace kord::actions {

namespace {

// True when every key of the pairs (arguments 0, 2, 4, ...) is present (want_present) or
// every one is absent (!want_present).
bool all_keys_of_pairs(const coredb::CoreDB& db, Args args, bool want_present) {
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (db.table().contains(args[i]) != want_present) return false;
  }
  return true;
}

}  // namespace

void sset(const coredb::CoreDB& db, resp::ProtocolConnectionExt& con, Args args) {
  if (!arity::accept_arity(arity::pairs(args), con)) return;
  if (!arity::accept_write(db, con)) return;
  if (!arity::accept_growth(con)) return;
  if (!all_keys_of_pairs(db, args, false)) {
    con.write_response(resp::Raw{resp::responses::groups::OVERWRITE_ERR});
    return;
  }
  // A key inserted by another client since the check keeps that client's value.
  TableWriter writer(db, con);
  for (std::size_t i = 0; i < args.size(); i += 2) {
    writer.insert_if_absent(coredb::Data(args[i]), coredb::Data(args[i + 1]));
  }
  con.write_response(resp::Raw{resp::responses::groups::OKAY});
}

void supdate(const coredb::CoreDB& db, resp::ProtocolConnectionExt& con, Args args) {
  if (!arity::accept_arity(arity::pairs(args), con)) return;
  if (!arity::accept_write(db, con)) return;
  if (!arity::accept_updates(db, con, args)) return;
  if (!all_keys_of_pairs(db, args, true)) {
    con.write_response(resp::Raw{resp::responses::groups::NIL});
    return;
  }
  // A key removed by another client since the check is not recreated.
  TableWriter writer(db, con);
  for (std::size_t i = 0; i < args.size(); i += 2) {
    writer.update_if_present(coredb::Data(args[i]), coredb::Data(args[i + 1]));
  }
  con.write_response(resp::Raw{resp::responses::groups::OKAY});
}

void sdel(const coredb::CoreDB& db, resp::ProtocolConnectionExt& con, Args args) {
  if (!arity::accept_arity(arity::at_least_one(args), con)) return;
  if (!arity::accept_write(db, con)) return;
  for (const std::string& key : args) {
    if (!db.table().contains(key)) {
      con.write_response(resp::Raw{resp::responses::groups::NIL});
      return;
    }
  }
  // A key removed by another client since the check is simply skipped.
  TableWriter writer(db, con);
  for (const std::string& key : args) writer.remove(key);
  con.write_response(resp::Raw{resp::responses::groups::OKAY});
}

}  // namespace kord::actions
