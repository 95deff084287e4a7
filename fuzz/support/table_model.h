#pragma once
// The reference model of a decoded table: every entry as (key, value), ordered by key, so that
// tables from different decoders (or a table and what writing it back reads as) compare whole.

#include <map>
#include <string>
#include <vector>

#include "coredb/data.h"
#include "coredb/htable.h"
#include "support/check.h"

namespace korvane::fuzz {

using TableModel = std::map<std::string, std::string>;

inline TableModel model_of(const kord::coredb::Coremap& table) {
  TableModel model;
  for (const kord::coredb::Data& key : table.get_keys(UINT64_MAX)) {
    auto value = table.get(key.view());
    model.emplace(std::string(key.view()), value ? std::string(value->view()) : "<gone>");
  }
  return model;
}

// The table holds exactly `model`, and so does the table its written image loads back as.
inline void check_holds_and_round_trips(const kord::coredb::Coremap& table,
                                        const TableModel& model) {
  FUZZ_CHECK(model_of(table) == model);
  const std::vector<char> image = table.serialize();
  auto again = kord::coredb::Coremap::deserialize(image);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(model_of(**again) == model);
}

}  // namespace korvane::fuzz
