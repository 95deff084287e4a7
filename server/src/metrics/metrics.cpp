/*
 * Publishes totals that other parts of the server keep, by copying them into a Prometheus registry
 * at each scrape. The constructor registers the series once and keeps references into the
 * registry; scrape() then refreshes them and serializes the whole registry. Gauges are simply set,
 * but counters and histograms can only be added to, so catch_up works out what is new since the
 * last scrape. Values that need the database are refreshed only while the handle is held and
 * afterwards stay as they were.
 */
#include "metrics/metrics.h"

#include <prometheus/text_serializer.h>

#include <algorithm>
#include <array>
#include <vector>

#include "actions/logged_writes.h"
#include "cluster/stats.h"
#include "dbnet/net_stats.h"
#include "dbnet/traffic.h"
#include "memory/limit.h"
#include "metrics/process.h"
#include "replication/backlog.h"
#include "replication/stats.h"
#include "replication/sync_tracker.h"
#include "services/save_stats.h"
#include "writelog/writelog.h"

namespace kord::metrics {
namespace {

// Registers a family with one series without labels. The registry owns both, so the returned
// reference is valid for as long as the registry lives.
prometheus::Gauge& gauge(prometheus::Registry& registry, const char* name, const char* help) {
  return prometheus::BuildGauge().Name(name).Help(help).Register(registry).Add({});
}

prometheus::Counter& counter(prometheus::Registry& registry, const char* name, const char* help) {
  return prometheus::BuildCounter().Name(name).Help(help).Register(registry).Add({});
}

// The bounds are the ones the write log sorts its own counts by, so that its buckets can be copied
// over one to one. The histogram adds a last bucket for everything above the highest bound, so the
// totals need one entry more than there are bounds.
prometheus::Histogram& sync_histogram(prometheus::Registry& registry) {
  return prometheus::BuildHistogram()
      .Name("kord_writelog_sync_duration_seconds")
      .Help("How long each sync of the write log took")
      .Register(registry)
      .Add({}, prometheus::Histogram::BucketBoundaries(writelog::SYNC_SECONDS_BOUNDS.begin(),
                                                       writelog::SYNC_SECONDS_BOUNDS.end()));
}

prometheus::Histogram& sync_wait_histogram(prometheus::Registry& registry) {
  return prometheus::BuildHistogram()
      .Name("kord_replication_sync_wait_seconds")
      .Help("On a primary that waits for replicas: from applying a write to its last needed "
            "confirmation")
      .Register(registry)
      .Add({}, prometheus::Histogram::BucketBoundaries(
                   replication::SYNC_WAIT_SECONDS_BOUNDS.begin(),
                   replication::SYNC_WAIT_SECONDS_BOUNDS.end()));
}

// Brings a counter up to a total kept elsewhere (which only grows).
void catch_up(prometheus::Counter& counter, std::uint64_t total) {
  // At a counter value of 7 and a total of 10 this adds 3. A total that is not higher leaves the
  // counter alone, since a counter cannot go down. Doubles hold whole numbers exactly up to 2^53,
  // far enough for the difference to come out exact in practice.
  const double now = static_cast<double>(total);
  if (now > counter.Value()) counter.Increment(now - counter.Value());
}

// Brings a histogram up to per-bucket totals and a sum kept elsewhere (which only grow): it
// only adds, so it is given what came in since the last scrape. `seen` is what it holds so far.
template <std::size_t N>
void catch_up(prometheus::Histogram& histogram, const std::array<std::uint64_t, N>& totals,
              double seconds, std::array<std::uint64_t, N>& seen, double& seen_seconds) {
  // One entry for each bucket, not cumulative: ObserveMultiple wants exactly as many entries as
  // the histogram has buckets, so N must match the bounds it was built with.
  std::vector<double> added(N);
  bool any = false;
  for (std::size_t i = 0; i < N; ++i) {
    // Taking the larger value keeps the unsigned subtraction from wrapping should a total read
    // lower than before. With totals of 5 and 2 against 3 and 2 seen, 2 and 0 are added.
    const auto total = std::max(totals[i], seen[i]);
    added[i] = static_cast<double>(total - seen[i]);
    any = any || total != seen[i];
    seen[i] = total;
  }
  // Without new observations the sum is left alone too; seen_seconds is unchanged, so any time
  // that has already come in is added together with the next observation.
  if (!any) return;
  // Held at 0 or above, so that the histogram's sum does not go backwards.
  const double new_seconds = std::max(seconds - seen_seconds, 0.0);
  seen_seconds = std::max(seconds, seen_seconds);
  histogram.ObserveMultiple(added, new_seconds);
}

}  // namespace

// Members are initialized in the order the class declares them, not in the order of this list.
// registry_ is declared ahead of every reference, so it exists when the first series is
// registered; moving it down in the class would break that.
Metrics::Metrics(coredb::CoreDB db)
    : connections_(gauge(registry_, "kord_connections", "Client connections open now")),
      replicas_(
          gauge(registry_, "kord_replication_replicas", "Replicas connected to this primary")),
      replication_sequence_(gauge(registry_, "kord_replication_sequence",
                                  "Last sequence number issued (primary) or applied (replica)")),
      replication_lag_(gauge(registry_, "kord_replication_lag_records",
                             "Records this replica is behind what its primary last announced")),
      full_syncs_(counter(registry_, "kord_replication_full_syncs_total",
                          "Full copies sent (primary) or received (replica)")),
      cluster_is_primary_(gauge(registry_, "kord_cluster_is_primary",
                                "1 while this server is its group's primary and accepts writes")),
      cluster_term_(gauge(registry_, "kord_cluster_term", "The last term this server saw")),
      cluster_failovers_(counter(registry_, "kord_cluster_failovers_total",
                                 "Terms this server won as its group's primary")),
      cluster_etcd_errors_(counter(registry_, "kord_cluster_etcd_errors_total",
                                   "Calls to etcd that failed")),
      accepted_(counter(registry_, "kord_connections_accepted_total",
                        "Client connections accepted (plain and TLS)")),
      limit_waits_(counter(registry_, "kord_connections_limit_waits_total",
                           "Times a client had to wait to be accepted because every maxcon "
                           "permit was taken")),
      handshake_failures_(counter(registry_, "kord_tls_handshake_failures_total",
                                  "TLS handshakes that failed or timed out")),
      bytes_read_(counter(registry_, "kord_bytes_read_total",
                          "Bytes read from client connections (after TLS)")),
      bytes_written_(counter(registry_, "kord_bytes_written_total",
                             "Bytes written to client connections (before TLS)")),
      keys_(gauge(registry_, "kord_keys", "Entries in the table")),
      writes_refused_(gauge(registry_, "kord_writes_refused",
                            "1 while writes are refused after a failed save, else 0")),
      save_last_success_(gauge(registry_, "kord_save_last_success_timestamp_seconds",
                               "When the last good background save ended (0: none yet)")),
      save_last_duration_(gauge(registry_, "kord_save_last_duration_seconds",
                                "How long the last background save took")),
      save_failures_(
          counter(registry_, "kord_save_failures_total", "Background saves that failed")),
      snapshots_(counter(registry_, "kord_snapshots_total", "Periodic snapshots taken")),
      snapshot_failures_(
          counter(registry_, "kord_snapshot_failures_total", "Periodic snapshots that failed")),
      resident_memory_(
          gauge(registry_, "process_resident_memory_bytes", "Resident memory size in bytes")),
      start_time_(gauge(registry_, "process_start_time_seconds",
                        "Start time of the process since the Unix epoch in seconds")),
      open_fds_(gauge(registry_, "process_open_fds", "Number of open file descriptors")),
      writelog_appends_(
          counter(registry_, "kord_writelog_appends_total", "Records appended to the write log")),
      writelog_syncs_(counter(registry_, "kord_writelog_syncs_total",
                              "Syncs of the write log, failed ones included")),
      writelog_sync_seconds_(sync_histogram(registry_)),
      sync_wait_seconds_(sync_wait_histogram(registry_)),
      memory_used_(gauge(registry_, "kord_memory_used_bytes",
                         "Memory the server accounts for: table, buffers and what it held before "
                         "loading its data")),
      memory_limit_(gauge(registry_, "kord_memory_limit_bytes",
                          "The memory limit (0: none); writes that grow the table stop a little "
                          "below it")),
      writes_refused_memory_(counter(registry_, "kord_writes_refused_memory_total",
                                     "Writes refused with err-memory-limit")),
      db_(std::move(db)) {
  // Set once, as the start time does not change; if it cannot be read, the gauge stays at 0.
  if (auto start = start_time_seconds()) start_time_.Set(*start);
  auto& queries = prometheus::BuildCounter()
                      .Name("kord_queries_total")
                      .Help("Queries answered, by the action they named (unknown: none)")
                      .Register(registry_);
  // Every label gets its series up front, so an action that was never used shows as 0 rather than
  // being absent. The pointers are stored by label index, and refresh() pairs them with the counts
  // by the same index, so both must keep one order.
  const auto labels = queryengine::query_labels();
  for (std::size_t i = 0; i < labels.size(); ++i) {
    queries_[i] = &queries.Add({{"action", std::string(labels[i])}});
  }
  auto& answers = prometheus::BuildCounter()
                      .Name("kord_answers_total")
                      .Help("Answers, by response code (0 also counts values, counts and arrays)")
                      .Register(registry_);
  // The same scheme for the response codes: slot i of the labels belongs to slot i of the answer
  // counts.
  for (std::size_t i = 0; i < queryengine::ANSWER_SLOTS; ++i) {
    answers_[i] = &answers.Add({{"code", std::string(queryengine::ANSWER_CODE_LABELS[i])}});
  }
}

void Metrics::refresh_writelog() {
  // Null once the handle is dropped or when the database has no write log; the series then keep
  // their last values, 0 if there were none.
  const auto* log = db_ ? db_->writelog() : nullptr;
  if (log == nullptr) return;
  const auto now = log->stats();
  catch_up(writelog_appends_, now.appends);
  catch_up(writelog_syncs_, now.syncs);
  // The buckets and the sum last seen are kept in writelog_seen_, which catch_up updates in place;
  // nothing else may write to it.
  catch_up(writelog_sync_seconds_, now.sync_buckets, now.sync_seconds,
           writelog_seen_.sync_buckets, writelog_seen_.sync_seconds);
}

void Metrics::refresh_replication() {
  // These figures are process-wide, so the replica count and the full copies are brought up to
  // date even without a database handle.
  const auto& repl = replication::stats();
  replicas_.Set(static_cast<double>(repl.replicas.load(std::memory_order_relaxed)));
  catch_up(full_syncs_, repl.full_syncs.load(std::memory_order_relaxed));
  if (db_ && db_->is_replica()) {
    const auto applied = repl.applied.load(std::memory_order_relaxed);
    const auto announced = repl.primary_last.load(std::memory_order_relaxed);
    replication_sequence_.Set(static_cast<double>(applied));
    // The two numbers are loaded one after the other while replication goes on, so applied can be
    // ahead of announced; the lag is then 0 instead of a wrapped huge number. Announced 120 and
    // applied 117 give 3.
    replication_lag_.Set(static_cast<double>(announced > applied ? announced - applied : 0));
  } else if (const auto* backlog = db_ ? db_->backlog() : nullptr) {
    // next_seq() is the number the next record will get, so the last one issued is one less: 101
    // gives 100.
    replication_sequence_.Set(static_cast<double>(backlog->next_seq() - 1));
  }
  // The tracker only tells whether waits are measured at all; the figures come from a static
  // function, not from this object.
  const auto* tracker = db_ ? db_->sync_tracker() : nullptr;
  if (tracker == nullptr) return;
  const auto now = replication::SyncTracker::wait_stats();
  catch_up(sync_wait_seconds_, now.buckets, now.seconds, sync_wait_seen_.buckets,
           sync_wait_seen_.seconds);
}

void Metrics::refresh_cluster() {
  const auto& c = cluster::stats();
  // The loads are relaxed and independent, so during a failover one scrape may pair a new term
  // with the old role; the next scrape evens that out.
  cluster_is_primary_.Set(c.is_primary.load(std::memory_order_relaxed) ? 1 : 0);
  cluster_term_.Set(static_cast<double>(c.term.load(std::memory_order_relaxed)));
  catch_up(cluster_failovers_, c.failovers.load(std::memory_order_relaxed));
  catch_up(cluster_etcd_errors_, c.etcd_errors.load(std::memory_order_relaxed));
}

void Metrics::refresh_memory() {
  memory_used_.Set(static_cast<double>(memory::used()));
  memory_limit_.Set(static_cast<double>(memory::limit()));
  // Counts the refusals made by slow_admit_growth, summed over its per-thread blocks. This is
  // separate from the kord_writes_refused gauge, which follows the state of the store and not the
  // memory limit.
  catch_up(writes_refused_memory_, memory::writes_refused());
}

void Metrics::refresh() {
  auto& net = dbnet::net_stats();
  // Ended is read first: a connection that comes and goes in between cannot make the
  // difference negative.
  const auto ended = net.ended.load(std::memory_order_relaxed);
  const auto accepted = net.accepted.load(std::memory_order_relaxed);
  // Relaxed loads of two different atomics are not strictly ordered, so the comparison still
  // guards the unsigned subtraction. Accepted 12 and ended 9 show 3 open connections.
  connections_.Set(static_cast<double>(accepted >= ended ? accepted - ended : 0));
  catch_up(accepted_, accepted);
  catch_up(handshake_failures_, net.tls_handshake_failures.load(std::memory_order_relaxed));
  catch_up(limit_waits_, net.limit_waits.load(std::memory_order_relaxed));
  const auto traffic = dbnet::traffic_totals();
  catch_up(bytes_read_, traffic.bytes_read);
  catch_up(bytes_written_, traffic.bytes_written);
  const auto& saves = services::save_stats();
  // The time and the duration describe the last save only, so they are replaced, while the
  // failures and snapshots below add up.
  save_last_success_.Set(saves.last_success_unix_seconds.load(std::memory_order_relaxed));
  save_last_duration_.Set(saves.last_duration_seconds.load(std::memory_order_relaxed));
  catch_up(save_failures_, saves.failures.load(std::memory_order_relaxed));
  catch_up(snapshots_, saves.snapshots.load(std::memory_order_relaxed));
  catch_up(snapshot_failures_, saves.snapshot_failures.load(std::memory_order_relaxed));
  // After drop_database() both gauges keep their last values, and the rest of the refresh goes on
  // without the handle.
  if (db_) {
    keys_.Set(static_cast<double>(db_->table().len()));
    writes_refused_.Set(actions::writes_refused(*db_) ? 1 : 0);
  }
  const auto counts = queryengine::query_counts();
  // The pointers were filled in the constructor, one for each label; a count without a label would
  // meet a null pointer here.
  for (std::size_t i = 0; i < counts.queries.size(); ++i) catch_up(*queries_[i], counts.queries[i]);
  for (std::size_t i = 0; i < counts.answers.size(); ++i) catch_up(*answers_[i], counts.answers[i]);
  refresh_writelog();
  refresh_replication();
  refresh_cluster();
  refresh_memory();
  // A figure that cannot be read leaves its gauge at the previous value instead of showing 0.
  if (auto rss = resident_memory_bytes()) resident_memory_.Set(static_cast<double>(*rss));
  if (auto fds = open_fds()) open_fds_.Set(static_cast<double>(*fds));
}

std::string Metrics::scrape() {
  // Has to come first, because Collect() only copies what the registry holds. Nothing here
  // suspends, so two connections served on the same thread cannot interleave their refreshes and
  // count a difference twice.
  refresh();
  return prometheus::TextSerializer().Serialize(registry_.Collect());
}

}  // namespace kord::metrics
