#pragma once
// Test helper: a fresh table and one in-memory connection, driven with raw packet bytes.
//
// `send` feeds bytes through the real parser and `execute_query`, and returns exactly what the
// query wrote to the connection (which is then emptied). Header-only; used by the dispatcher's
// and the actions' tests, never by the server.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "coredb/coredb.h"
#include "coredb/data.h"
#include "coredb/htable.h"
#include "protocol/parser.h"
#include "queryengine/queryengine.h"
#include "resp/output.h"

namespace kord::queryengine::testing {

// The packet a client sends for one query: "*1\n", '_', the word count, then each word as a
// String element.
inline std::string query_packet(std::span<const std::string_view> words) {
  std::string packet = "*1\n_";
  packet.append(std::to_string(words.size())).push_back('\n');
  for (std::string_view word : words) {
    packet.push_back('+');
    packet.append(std::to_string(word.size())).push_back('\n');
    packet.append(word).push_back('\n');
  }
  return packet;
}

inline std::string query_packet(std::initializer_list<std::string_view> words) {
  return query_packet(std::span<const std::string_view>(words.begin(), words.size()));
}

class Session {
 public:
  Session() : db_(std::make_shared<coredb::Coremap>()) {}

  // The packet must be exactly one complete packet.
  std::string send(std::string_view packet) {
    auto parsed = protocol::parse(std::span<const char>(packet.data(), packet.size()));
    if (!parsed) {
      ADD_FAILURE() << "packet did not parse: " << ::testing::PrintToString(packet);
      return {};
    }
    EXPECT_EQ(parsed->consumed, packet.size());
    execute_query(db_, std::move(parsed->query), con_);
    std::string written(con_.pending());
    con_.clear();
    return written;
  }

  std::string run(std::initializer_list<std::string_view> words) {
    return send(query_packet(words));
  }
  std::string run(const std::vector<std::string_view>& words) {
    return send(query_packet(std::span<const std::string_view>(words)));
  }

  void put(std::string_view key, std::string_view value) {
    db_.table().insert(coredb::Data(key), coredb::Data(value));
  }
  std::optional<std::string> value_of(std::string_view key) const {
    auto value = db_.table().get(key);
    if (!value) return std::nullopt;
    return std::string(value->view());
  }
  // Every entry as (key, value), sorted, to compare whole tables.
  std::vector<std::pair<std::string, std::string>> contents() const {
    std::vector<std::pair<std::string, std::string>> all;
    for (const coredb::Data& key : db_.table().get_keys(UINT64_MAX)) {
      all.emplace_back(std::string(key.view()), value_of(key.view()).value_or("<gone>"));
    }
    std::sort(all.begin(), all.end());
    return all;
  }

  const coredb::CoreDB& db() const { return db_; }
  std::uint64_t flushes() const { return con_.flush_count(); }

 private:
  coredb::CoreDB db_;
  resp::ProtocolConnectionExt con_;
};

}  // namespace kord::queryengine::testing
