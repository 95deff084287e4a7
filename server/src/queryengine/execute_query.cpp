// execute_query: one response packet per query, flushed once.

#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "queryengine/query_counts.h"
#include "queryengine/queryengine.h"

namespace kord::queryengine {

// Writes the packet header, then lets execute_simple append each answer to the connection. If an
// element comes back as a job, the flush is skipped and the job leaves in a PendingQuery together
// with the batch. Its finish feeds that batch back into answer_batch_from, which either flushes or
// stops at the next job.
std::optional<PendingQuery> execute_query(const coredb::CoreDB& db, protocol::Query&& query,
                                          resp::ProtocolConnectionExt& con) {
  if (auto* single = std::get_if<protocol::Single>(&query)) {
    con.write_simple_query_header();
    if (auto job = execute_simple(db, con, std::move(single->element))) {
      // With an empty rest, finish writes the answer, loops over nothing and goes straight to the
      // flush.
      return PendingQuery(std::move(*job), {}, 0);
    }
    con.flush_output();
    return std::nullopt;
  }
  auto& batch = std::get<protocol::Pipelined>(query).elements;
  con.append('*');
  con.append_decimal(batch.size());
  con.append('\n');
  return answer_batch_from(db, con, std::move(batch), 0);
}

std::optional<PendingQuery> answer_batch_from(const coredb::CoreDB& db,
                                              resp::ProtocolConnectionExt& con,
                                              std::vector<protocol::Element>&& batch,
                                              std::size_t from) {
  for (std::size_t i = from; i < batch.size(); ++i) {
    if (auto job = execute_simple(db, con, std::move(batch[i]))) {
      // A job at index 1 of 3 gives next 2, so finish resumes at the last element and repeats
      // none.
      return PendingQuery(std::move(*job), std::move(batch), i + 1);
    }
  }
  con.flush_output();
  return std::nullopt;
}

void PendingQuery::run_blocking() { answer_ = job_(); }

std::optional<PendingQuery> PendingQuery::finish(const coredb::CoreDB& db,
                                                 resp::ProtocolConnectionExt& con) {
  con.append(answer_);
  count_answer(answer_slot(answer_));
  return answer_batch_from(db, con, std::move(rest_), next_);
}

}  // namespace kord::queryengine
