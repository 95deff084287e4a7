// The shell's line splitting, on arbitrary typed lines.
//
// Properties checked besides the sanitizers':
//   - every argument is well-formed UTF-8 and holds no quote character;
//   - a line with an empty argument is refused with the empty-argument message; otherwise the
//     raw packet is byte for byte the packet of the Query built from the same line, and the
//     server's parser reads it back as one query whose words are exactly the arguments.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korclient/query.h"
#include "libkor/args.h"
#include "protocol/parser.h"
#include "support/check.h"
#include "support/utf8_model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> args = libkor::split_into_args(line);
  bool any_empty = false;
  for (const std::string& arg : args) {
    FUZZ_CHECK(korvane::fuzz::well_formed_utf8(arg));
    FUZZ_CHECK(arg.find_first_of("\"'") == std::string::npos);
    any_empty = any_empty || arg.empty();
  }

  auto query = libkor::turn_into_query(line);
  auto raw = libkor::into_raw_query(line);
  if (any_empty) {
    FUZZ_CHECK(!query && query.error() == korclient::EMPTY_ARGUMENT);
    FUZZ_CHECK(!raw && raw.error() == korclient::EMPTY_ARGUMENT);
    return 0;
  }
  FUZZ_CHECK(query.has_value() && raw.has_value());
  FUZZ_CHECK(query->arg_count() == args.size());
  const std::string packet = query->to_packet();
  FUZZ_CHECK(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()) == packet);

  auto parsed = kord::protocol::parse(std::span<const char>(packet.data(), packet.size()));
  FUZZ_CHECK(parsed.has_value() && parsed->consumed == packet.size());
  const auto* single = std::get_if<kord::protocol::Single>(&parsed->query);
  FUZZ_CHECK(single != nullptr);
  const auto* words = std::get_if<kord::protocol::FlatArray>(&single->element.value);
  FUZZ_CHECK(words != nullptr && *words == args);
  return 0;
}
