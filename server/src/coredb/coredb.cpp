#include "coredb/coredb.h"

#include <cstdio>
#include <cstdlib>

namespace kord::coredb {

CoreDB::CoreDB(HTable table, std::optional<std::uint64_t> snapshot_keep)
    : shared_(std::make_shared<Shared>()), table_(std::move(table)) {
  if (!table_) {
    // A handle without a table is a caller's bug; every action would dereference it.
    std::fputs("kord: CoreDB created without a table\n", stderr);
    std::abort();
  }
  if (snapshot_keep) shared_->snapshot_state.emplace(*snapshot_keep);
}

}  // namespace kord::coredb
