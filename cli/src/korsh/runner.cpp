/*
 * Turns a typed line into a query, or into the reason not to send one, and words the message for a
 * query that failed.
 */
#include "korsh/runner.h"

#include "libkor/args.h"

namespace korsh {

LinePlan plan_line(std::string_view line, korclient::Query& query) {
  auto built = libkor::turn_into_query(line);
  if (!built) return LinePlan::EmptyArgument;
  if (built->arg_count() == 0) return LinePlan::NothingToSend;
  // `query` is written only on Send.
  query = std::move(*built);
  return LinePlan::Send;
}

std::string query_failure(const std::error_code& ec, const std::string& address) {
  std::string text = "An I/O error occurred while querying: " + ec.message();
  if (!address.empty()) {
    text += "\nThe connection to ";
    text += address;
    text += " was lost";
  }
  return text;
}

}  // namespace korsh
