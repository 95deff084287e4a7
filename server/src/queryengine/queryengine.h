#pragma once
// The entry point that runs one parsed query against the database and writes its response.
//
// `execute_query` writes one whole response packet into the connection's output and marks its
// end with exactly one `flush_output`:
//   Single     "*1\n", then the one element answered by `execute_simple`.
//   Pipelined  '*', the element count, LF, then each element answered in order exactly as
//              `execute_simple` answers a lone one (so a batch of m queries gets one packet of
//              m answers).
// Every data or argument problem is answered with a response code; nothing here fails.
//
// Deferred answers: an action whose answer needs blocking disk work (MKSNAP) leaves that work
// as a job instead of doing it on the caller's thread. `execute_query` then stops right after
// writing everything that comes before that answer and returns a PendingQuery; the caller runs
// `run_blocking` on the blocking pool and then `finish`, which writes the answer, goes on with
// the rest of a batch (which may stop at the next MKSNAP again) and flushes at the very end.
// Answers keep the order of the queries. Every other query is answered and flushed within
// `execute_query`, which then returns nothing.
//
// Thread-safety: as the actions (actions/actions.h); the connection belongs to the caller's
// task alone.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "admin/blocking_job.h"
#include "coredb/coredb.h"
#include "protocol/query.h"
#include "resp/output.h"

namespace kord::queryengine {

class PendingQuery {
 public:
  // Made by execute_query and answer_batch_from: `job` answers element next - 1 of `rest`
  // (of a Single query when `rest` is empty).
  PendingQuery(admin::BlockingJob job, std::vector<protocol::Element> rest, std::size_t next)
      : job_(std::move(job)), rest_(std::move(rest)), next_(next) {}

  // Runs the job; blocks. Call exactly once, before `finish`, on a thread where blocking is
  // allowed. Touches neither the connection nor the rest of the batch.
  void run_blocking();
  // Writes the job's answer, then answers what is left of the batch. Returns the next pending
  // part, or nothing once the response is complete and `flush_output` has been called.
  std::optional<PendingQuery> finish(const coredb::CoreDB& db, resp::ProtocolConnectionExt& con);

 private:
  admin::BlockingJob job_;
  std::string_view answer_;
  std::vector<protocol::Element> rest_;  // the batch; elements before next_ are answered
  std::size_t next_ = 0;
};

std::optional<PendingQuery> execute_query(const coredb::CoreDB& db, protocol::Query&& query,
                                          resp::ProtocolConnectionExt& con);

// Answers the elements of `batch` from index `from` on, in order, and flushes; stops at the
// first deferred answer and returns it. Used by execute_query and PendingQuery::finish.
std::optional<PendingQuery> answer_batch_from(const coredb::CoreDB& db,
                                              resp::ProtocolConnectionExt& con,
                                              std::vector<protocol::Element>&& batch,
                                              std::size_t from);

// Answers one element, with the packet header already written: "!1\n7\n" when it is not a flat
// array, "!1\n4\n" when the flat array is empty, "!14\nUnknown action\n" when the first item
// names no action (matched after ASCII upper-casing in place), else the action's answer with
// the remaining items as its arguments. Returns the job of a deferred answer (nothing has been
// written for that element then). Counts the query and its answer (query_counts.h); a deferred
// answer is counted by PendingQuery::finish.
std::optional<admin::BlockingJob> execute_simple(const coredb::CoreDB& db,
                                                 resp::ProtocolConnectionExt& con,
                                                 protocol::Element&& element);

}  // namespace kord::queryengine
