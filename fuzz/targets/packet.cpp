// The server's packet parser and the query it produces, on arbitrary bytes from a client.
//
// Properties checked on every input, besides the sanitizers' own:
//   - a parsed packet never claims bytes beyond the buffer, and what follows it starts with '*';
//   - the packet alone parses to the same query, and writing the query back and parsing that
//     gives the same query again (compared through their wire forms);
//   - a definite failure stays the same failure when more bytes arrive;
//   - running the query against a small table writes exactly one response packet, which the
//     client's decoder reads whole, with one answer per query of the packet (a query that
//     would write a snapshot stops at that answer; its disk work is never run here).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "coredb/coredb.h"
#include "coredb/data.h"
#include "coredb/htable.h"
#include "korclient/decoder.h"
#include "protocol/parser.h"
#include "queryengine/queryengine.h"
#include "resp/output.h"
#include "support/check.h"
#include "support/encode_query.h"

namespace {

using kord::protocol::parse;
using kord::protocol::ParseFailure;
using korvane::fuzz::encode_query;

std::size_t element_count(const kord::protocol::Query& query) {
  if (std::holds_alternative<kord::protocol::Single>(query)) return 1;
  return std::get<kord::protocol::Pipelined>(query).elements.size();
}

// The answer must be one whole response packet with one element per query element.
void check_answer(std::string_view answer, std::size_t elements) {
  korclient::Parser decoder(answer);
  auto decoded = decoder.parse();
  FUZZ_CHECK(decoded.has_value());
  FUZZ_CHECK(decoded->consumed == answer.size());
  if (elements == 1) {
    FUZZ_CHECK(std::holds_alternative<korclient::Single>(decoded->response));
  } else {
    const auto* batch = std::get_if<korclient::Pipelined>(&decoded->response);
    FUZZ_CHECK(batch != nullptr && batch->elements.size() == elements);
  }
}

void run_query(kord::protocol::Query&& query) {
  // A fresh table each time, so that every input is reproducible on its own.
  kord::coredb::CoreDB db(std::make_shared<kord::coredb::Coremap>());
  db.table().insert(kord::coredb::Data("k"), kord::coredb::Data("v"));
  db.table().insert(kord::coredb::Data("n"), kord::coredb::Data("12"));
  kord::resp::ProtocolConnectionExt con;
  const std::size_t elements = element_count(query);
  auto pending = kord::queryengine::execute_query(db, std::move(query), con);
  // A deferred answer (a snapshot) would need the disk; its job is dropped unrun, and the
  // answer is incomplete by design.
  if (pending) return;
  FUZZ_CHECK(con.flush_count() == 1);
  check_answer(con.pending(), elements);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto result = parse(std::span<const char>(bytes.data(), bytes.size()));

  if (!result) {
    if (result.error() != ParseFailure::Incomplete) {
      std::string longer(bytes);
      longer += "*1\n+1\na\n";
      auto again = parse(std::span<const char>(longer.data(), longer.size()));
      FUZZ_CHECK(!again.has_value() && again.error() == result.error());
    }
    return 0;
  }

  FUZZ_CHECK(result->consumed > 0 && result->consumed <= size);
  if (result->consumed < size) FUZZ_CHECK(bytes[result->consumed] == '*');

  const std::string wire = encode_query(result->query);
  const std::string alone(bytes.substr(0, result->consumed));
  auto alone_parsed = parse(std::span<const char>(alone.data(), alone.size()));
  FUZZ_CHECK(alone_parsed.has_value() && alone_parsed->consumed == alone.size());
  FUZZ_CHECK(encode_query(alone_parsed->query) == wire);

  auto reparsed = parse(std::span<const char>(wire.data(), wire.size()));
  FUZZ_CHECK(reparsed.has_value() && reparsed->consumed == wire.size());
  FUZZ_CHECK(encode_query(reparsed->query) == wire);

  run_query(std::move(result->query));
  return 0;
}
