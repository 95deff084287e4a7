#pragma once
// Metrics: the series the metrics endpoint shows, kept in a prometheus-cpp registry and
// brought up to date when scraped.
//
// Series: kord_connections (open now), kord_connections_accepted_total,
// kord_connections_limit_waits_total (the server never refuses a client at maxcon: a client
// that comes while every permit is taken waits until a connection ends; this counts the waits),
// kord_tls_handshake_failures_total, kord_bytes_read_total, kord_bytes_written_total (protocol
// bytes, after TLS), kord_keys (entries in the table), kord_writes_refused (1 while the store
// refuses writes after a failed save or snapshot, or while the write log cannot sync, else 0),
// kord_save_last_success_timestamp_seconds, kord_save_last_duration_seconds,
// kord_save_failures_total (the background save), kord_snapshots_total,
// kord_snapshot_failures_total (the periodic snapshots), kord_queries_total{action} and
// kord_answers_total{code} (see queryengine/query_counts.h), kord_writelog_appends_total,
// kord_writelog_syncs_total and the histogram kord_writelog_sync_duration_seconds (0 while the
// write log is off; see writelog/stats.h), process_resident_memory_bytes,
// process_start_time_seconds, process_open_fds, kord_replication_replicas (connected replicas,
// on a primary), kord_replication_sequence (last number issued on a primary, applied on a
// replica), kord_replication_lag_records (on a replica: behind what its primary last
// announced), kord_replication_full_syncs_total (full copies sent on a primary, received on a
// replica), the histogram kord_replication_sync_wait_seconds (on a primary with syncreplicas
// above 0: from applying a write to its last needed confirmation, as its connection sees it;
// see replication/sync_tracker.h); all 0 without replication. kord_cluster_is_primary (1 while
// this server holds its group's lease and accepts writes), kord_cluster_term (the last term it
// saw), kord_cluster_failovers_total (terms it won), kord_cluster_etcd_errors_total (calls to
// etcd that failed); all 0 without cluster mode (see cluster/stats.h). kord_memory_used_bytes,
// kord_memory_limit_bytes and kord_writes_refused_memory_total (see memory/limit.h). Each is
// read from its source at scrape time; what the queries' path counts (bytes, queries, answers)
// it counts per thread, with nothing shared between threads.
//
// Ownership and threads: holds a database handle until drop_database (start-up drops it before
// the final save, which expects the only handle). Used from one thread at a time (the runtime's
// main context).

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <array>
#include <optional>
#include <string>

#include "coredb/coredb.h"
#include "queryengine/query_counts.h"
#include "replication/sync_tracker.h"
#include "writelog/stats.h"

namespace kord::metrics {

class Metrics {
 public:
  explicit Metrics(coredb::CoreDB db);
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // Every series in the Prometheus text format (version 0.0.4).
  std::string scrape();
  // Gives up the database handle; kord_keys then keeps its last value.
  void drop_database() { db_.reset(); }

 private:
  void refresh();
  void refresh_writelog();
  void refresh_replication();
  void refresh_cluster();
  void refresh_memory();

  prometheus::Registry registry_;
  prometheus::Gauge& connections_;
  prometheus::Gauge& replicas_;
  prometheus::Gauge& replication_sequence_;
  prometheus::Gauge& replication_lag_;
  prometheus::Counter& full_syncs_;
  prometheus::Gauge& cluster_is_primary_;
  prometheus::Gauge& cluster_term_;
  prometheus::Counter& cluster_failovers_;
  prometheus::Counter& cluster_etcd_errors_;
  prometheus::Counter& accepted_;
  prometheus::Counter& limit_waits_;
  prometheus::Counter& handshake_failures_;
  prometheus::Counter& bytes_read_;
  prometheus::Counter& bytes_written_;
  prometheus::Gauge& keys_;
  prometheus::Gauge& writes_refused_;
  prometheus::Gauge& save_last_success_;
  prometheus::Gauge& save_last_duration_;
  prometheus::Counter& save_failures_;
  prometheus::Counter& snapshots_;
  prometheus::Counter& snapshot_failures_;
  prometheus::Gauge& resident_memory_;
  prometheus::Gauge& start_time_;
  prometheus::Gauge& open_fds_;
  std::array<prometheus::Counter*, queryengine::QUERY_SLOTS> queries_{};
  std::array<prometheus::Counter*, queryengine::ANSWER_SLOTS> answers_{};
  prometheus::Counter& writelog_appends_;
  prometheus::Counter& writelog_syncs_;
  prometheus::Histogram& writelog_sync_seconds_;
  writelog::WriteLogSnapshot writelog_seen_;  // what the histogram holds so far
  prometheus::Histogram& sync_wait_seconds_;
  replication::SyncWaitSnapshot sync_wait_seen_;  // what the histogram holds so far
  prometheus::Gauge& memory_used_;
  prometheus::Gauge& memory_limit_;
  prometheus::Counter& writes_refused_memory_;
  std::optional<coredb::CoreDB> db_;
};

}  // namespace kord::metrics
