#pragma once
// The reference model of a decoded table: every entry as (key, value), ordered by key, so that
// tables from different decoders (or a table and what writing it back reads as) compare whole.

#include <map>
#include <string>

#include "coredb/data.h"
#include "coredb/htable.h"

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

}  // namespace korvane::fuzz
