/*
 * Turns the option texts into numbers one by one and returns at the first that fails, so the order
 * of the checks decides which message the user sees.
 */
#include "settings.h"

#include "util.h"

namespace korbench {

std::expected<Settings, std::string_view> validate(const RawArgs& raw) {
  Settings s;
  s.host = raw.host;
  auto port = parse_u16(raw.port);
  if (!port) return std::unexpected(INVALID_PORT);
  s.port = *port;
  s.json = raw.json;
  s.latency = raw.latency;
  auto connections = parse_usize(raw.connections);
  if (!connections) return std::unexpected(BAD_CONNECTIONS);
  auto queries = parse_usize(raw.queries);
  if (!queries) return std::unexpected(BAD_QUERIES);
  auto size = parse_usize(raw.size);
  if (!size) return std::unexpected(BAD_SIZE);
  // Tested only after all three have parsed: connections "0" with size "x" gives BAD_SIZE, not
  // ZERO_INPUT.
  if (*connections == 0 || *queries == 0 || *size == 0) return std::unexpected(ZERO_INPUT);
  s.connections = *connections;
  s.queries = *queries;
  s.size = *size;
  if (raw.testkey_count) {
    auto count = parse_usize(*raw.testkey_count);
    if (!count) return std::unexpected(BAD_TESTKEY_COUNT);
    s.testkey_count = *count;
  }
  return s;
}

}  // namespace korbench
