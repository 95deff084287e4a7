#pragma once
// The memory limit's part of the write gate (memory/limit.h), asked after accept_write by every
// action that may grow the table, before it changes anything: a multi-key write is refused
// whole. Below the write mark each check is a load or two of the process's gauge; the updates'
// look at their keys' present values happens only at the mark.
//
// Each returns true when the action may go on; otherwise it has written "err-memory-limit" and
// the action must return at once. Deletions, POP, FLUSHDB and reads never ask.

#include <cstddef>
#include <span>
#include <string>

#include "coredb/coredb.h"
#include "memory/limit.h"
#include "resp/output.h"
#include "resp/responses.h"
#include "resp/writable.h"

namespace kord::actions::arity {

inline bool refuse_for_memory(resp::ProtocolConnectionExt& con) {
  con.write_response(resp::Raw{resp::responses::groups::MEMORY_LIMIT});
  return false;
}

// SET, USET, MSET, SSET: any of them may add keys.
inline bool accept_growth(resp::ProtocolConnectionExt& con) {
  return memory::admit_growth() || refuse_for_memory(con);
}

// UPDATE, MUPDATE, SUPDATE with `pairs` (key, value, ...): at the mark, refused when any value
// is longer than the one its key holds now; updates that shrink or keep sizes go on, so that an
// operator can make room. An absent key is not written, so it grows nothing.
inline bool accept_updates(const coredb::CoreDB& db, resp::ProtocolConnectionExt& con,
                           std::span<const std::string> pairs) {
  if (!memory::at_write_mark()) return true;
  for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
    const auto now = db.table().get(pairs[i]);
    if (now && pairs[i + 1].size() > now->size()) {
      return memory::slow_admit_growth() || refuse_for_memory(con);
    }
  }
  return true;
}

}  // namespace kord::actions::arity
