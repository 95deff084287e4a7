#pragma once
// The replica's side of one connection to the primary.
//
// StreamApplier is the stream's reader without the socket: it takes the bytes received, acts
// on every whole message at their front and says how many it used. It accepts, in order,
// RESUME (which must name this replica's history and next record) or FULL_COPY, CHUNKs and
// COPY_END (the image goes into a fresh table, swapped in whole at COPY_END), then RECORDS
// (each record must carry the next sequence number; a VOID one only moves the position) and
// HEARTBEATs. Anything else is a fault:
// the connection must end (and the replica resynchronise). Records are applied as they are
// read; the position moves after each message, with the term of the records.
//
// Terms: a replica told to follow term F refuses a primary, records or a heartbeat of an
// older term (a primary that was deposed but still streams). A full copy that replaces records
// the new primary did not have logs how many were dropped (its last number minus the point it
// resynchronised from, on the same line of numbers).
//
// With the replica's own write log (`log`), each record applied is appended to it, a full copy
// is saved before records follow (see replica_log.h), and what is confirmed is what the log may
// confirm: with `always`, only records it synced.
//
// Applier runs one connection with it: HELLO, then read, apply, CONFIRM. It confirms its
// position once streaming begins, after each read that applied records, and after each read
// that brought a heartbeat (a primary that waits for replicas counts only those whose last
// confirmation is recent), never on a timer of its own.
//
// Not thread-safe: one per connection, on the follower's thread.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "coredb/coredb.h"
#include "replication/channel.h"
#include "replication/copy_loader.h"
#include "replication/position.h"
#include "replication/replica_log.h"
#include "replication/stream.h"

namespace kord::replication {

class StreamApplier {
 public:
  StreamApplier(coredb::Coremap& table, ReplicaPosition& position,
                std::atomic<std::uint64_t>& primary_last, std::string primary,
                std::uint64_t follows_term = 0, ReplicaLog* log = nullptr);

  // The bytes used (whole messages only), or the fault.
  std::expected<std::size_t, std::string> consume(std::span<const char> bytes);
  // The last record applied.
  std::uint64_t applied() const { return applied_; }
  // True once the copy (if any) is in and records may follow.
  bool streaming() const { return state_ == State::Streaming; }
  // Heartbeats read so far: each one is answered with a confirmation.
  std::uint64_t heartbeats() const { return heartbeats_; }

 private:
  enum class State { AwaitStart, Copying, Streaming };
  std::expected<void, std::string> on_message(const Message& m);
  std::expected<void, std::string> on_start(const Message& m);
  std::expected<void, std::string> on_chunk(const Message& m);
  std::expected<void, std::string> on_copy_end(const Message& m);
  std::expected<void, std::string> on_records(const Message& m);
  // A fault when `term` is older than the one followed.
  std::expected<void, std::string> check_term(std::uint64_t term, const char* what) const;
  void log_dropped() const;
  void apply(const writelog::Record& r);
  // Applies the held records (PUT, DEL, VOID) as one run of the table's, then logs them.
  void apply_held();

  coredb::Coremap& table_;
  ReplicaPosition& position_;
  std::atomic<std::uint64_t>& primary_last_;
  const std::string primary_;
  const std::uint64_t follows_term_;
  ReplicaLog* const log_;
  State state_ = State::AwaitStart;
  std::uint64_t history_;
  std::uint64_t applied_;
  std::uint64_t term_;  // of the record at applied_
  std::uint64_t heartbeats_ = 0;
  // During a full copy.
  std::unique_ptr<coredb::Coremap> fresh_;
  std::unique_ptr<CopyLoader> loader_;  // fills fresh_; declared after it, so it ends first
  std::uint64_t image_seq_ = 0;
  std::uint64_t image_term_ = 0;
  SavedPosition before_copy_{};  // what the table held before the copy
  std::optional<std::uint64_t> agreed_;  // the copy's A (stream.h), when it has one
  std::uint64_t copy_entries_ = 0;
  std::uint64_t copy_bytes_ = 0;
  std::chrono::steady_clock::time_point copy_started_{};
  std::atomic<std::uint64_t> clear_counter_{0};  // stamps for clears (their numbers are unused)
  // Records of the message being read, checked but not yet applied: they go into the table in
  // runs (Coremap::apply_run), which overlaps their cache misses. Views into the message.
  std::array<writelog::Record, coredb::Coremap::RUN_WINDOW> held_{};
  std::array<coredb::RunChange, coredb::Coremap::RUN_WINDOW> changes_{};
  std::size_t held_count_ = 0;
};

// How a connection ended.
struct LinkEnd {
  bool stopping;  // the server is stopping
  bool fault;     // the primary sent something wrong, or went silent
  std::string cause;
};

class Applier {
 public:
  Applier(const coredb::CoreDB& db, ReplicaPosition& position, link::Channel& channel,
          int stop, std::string primary, std::atomic<std::uint64_t>& primary_last,
          std::uint64_t follows_term = 0, std::atomic<bool>* streaming = nullptr,
          ReplicaLog* log = nullptr);
  // `streaming`, when given, is true from the moment records may follow (the full copy, if
  // any, is in) until the connection ends.
  LinkEnd run();

 private:
  std::expected<void, std::string> send(std::span<const char> bytes);

  ReplicaPosition& position_;
  ReplicaLog* const log_;
  link::Channel& channel_;
  const int stop_;
  const std::string primary_;
  StreamApplier stream_;
  std::atomic<bool>* const streaming_;
  std::vector<char> in_;
  std::vector<char> out_;
};

}  // namespace kord::replication
