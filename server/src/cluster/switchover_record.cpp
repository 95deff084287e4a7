/*
 * Converts the switchover request between its struct and its JSON text, and builds the key it is
 * stored under. Both directions take the stage names from one table, so what encode() writes
 * decode_switchover() can read. Decoding checks the shape first, then each value, and fills the
 * record only when all of them have passed, so a caller gets a whole record or nothing.
 */
#include "cluster/switchover_record.h"

#include <fmt/format.h>

#include <array>
#include <boost/json.hpp>

#include "cluster/records.h"

namespace kord::cluster {
namespace {

namespace json = boost::json;
using Stage = SwitchoverRecord::Stage;

// A new stage needs a row here and a larger array size; without the row it would be written as
// "failed".
constexpr std::array<std::pair<Stage, std::string_view>, 6> STAGES = {{
    {Stage::Asked, "asked"},
    {Stage::Fenced, "fenced"},
    {Stage::Ready, "ready"},
    {Stage::Done, "done"},
    {Stage::Taken, "taken"},
    {Stage::Failed, "failed"},
}};

std::string_view stage_text(Stage s) {
  for (const auto& [stage, text] : STAGES) {
    if (stage == s) return text;
  }
  return "failed";
}

std::optional<Stage> stage_of(std::string_view text) {
  for (const auto& [stage, name] : STAGES) {
    if (name == text) return stage;
  }
  return std::nullopt;
}

// Boost.JSON parses an integer as int64 when it fits and as uint64 only above that range, so both
// kinds must be accepted: 5 arrives as int64 and gives 5. -5, 5.0 and "5" give nothing.
std::optional<std::uint64_t> count(const json::value& v) {
  if (v.is_uint64()) return v.as_uint64();
  if (v.is_int64() && v.as_int64() >= 0) return static_cast<std::uint64_t>(v.as_int64());
  return std::nullopt;
}

}  // namespace

std::string switchover_key(std::string_view group) {
  return fmt::format("/kord/{}/switchover", group);
}

std::string encode(const SwitchoverRecord& r) {
  return json::serialize(json::object{{"to", host_port_text(r.to)},
                                      {"stage", stage_text(r.stage)},
                                      {"timeout_ms", r.timeout_ms},
                                      {"term", r.term},
                                      {"position", r.position},
                                      {"reason", r.reason}});
}

std::optional<SwitchoverRecord> decode_switchover(std::string_view text) {
  boost::system::error_code ec;
  auto v = json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto& o = v.as_object();
  // Together with the six lookups below, the exact size rules out unknown members: an extra "x"
  // makes it 7.
  if (o.size() != 6) return std::nullopt;
  const auto* to = o.if_contains("to");
  const auto* stage = o.if_contains("stage");
  const auto* timeout = o.if_contains("timeout_ms");
  const auto* term = o.if_contains("term");
  const auto* position = o.if_contains("position");
  const auto* reason = o.if_contains("reason");
  if (!to || !stage || !timeout || !term || !position || !reason) return std::nullopt;
  if (!to->is_string() || !stage->is_string() || !reason->is_string()) return std::nullopt;
  SwitchoverRecord r;
  auto hp = config::HostPort::parse(to->as_string());
  auto st = stage_of(stage->as_string());
  auto t = count(*timeout);
  auto n = count(*term);
  auto p = count(*position);
  // These test whether a value was decoded, not whether it is zero: a term or position of 0 is
  // valid and is what a new request carries.
  if (!hp || !st || !t || !n || !p) return std::nullopt;
  r.to = *hp;
  r.stage = *st;
  r.timeout_ms = *t;
  r.term = *n;
  r.position = *p;
  r.reason = std::string(reason->as_string());
  return r;
}

}  // namespace kord::cluster
