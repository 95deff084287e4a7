#pragma once
// RoleController: the replication role of a running server, which it can be told to change
// while it serves (an election's outcome, a planned switch).
//
// Roles:
//   Primary     accepts writes and numbers them into the backlog in its term; its listener
//               takes replicas; with a tracker, answers wait for the sync replicas.
//   NotPrimary  stopped accepting writes (err-not-primary) and follows nobody yet; replicas
//               still connected get what was issued before.
//   Replica     follows a primary (err-readonly-replica).
//
// become_primary(term): a replica stops following and keeps its table and position; the
// backlog starts after its last applied record (on the same line of numbers, so the other
// replicas of the old primary can resume here), in the new term; the listener starts and the
// tracker forgets what was confirmed before; writes are accepted from then on. A replica whose
// table is not a whole copy (a full copy's catch-up is under way) refuses, and goes on
// following.
// follow(primary, term): writes are closed (err-readonly-replica from then on, and no write
// that passed the gate before is still changing the table when it goes on), the senders end,
// and the server follows the primary at that replication address from its position: the last
// number it issued or applied, with that record's term. A primary that cannot vouch for that
// position (another line, or records it does not have as such) sends a full copy, which
// replaces the records it lacks; the applier logs how many were dropped.
// stop_accepting_writes(): writes answer err-not-primary at once, and so do the answers of
// writes that are still held for replicas (dbnet/connection_handler.cpp): none goes out as a
// success after this returns.
//
// With a write log that answers after each sync (`always`), the writers give the backlog
// nothing: the log's release (log_release.h) hands it each round once settled. The controller
// opens that release while primary and closes it when it follows. Before either change it waits
// until every record appended so far is settled and handed over (a roll of the log is that
// barrier): a promoted replica's own records of its primary never reach its new backlog, a
// replica whose log lost records is not promoted (it follows again, from the last record its
// log holds), and a primary that steps down follows from a position none of whose writes can
// still be taken back; its replica log (replica_log.h) goes on from that position, so that it
// confirms only what its log synced in the new term as well.
//
// pause_writes(): a primary's pause for a planned switch: new writes answer err-not-primary,
// every write that passed the gate has ended when it returns, and answers held for replicas
// settle as usual (the target confirms them). The role stays Primary; resume_writes() opens
// writes again, and follow() or stop_accepting_writes() end the pause as they end the role.
//
// Terms only grow: a change to an older term than the current one is refused. The term is
// kept with the position (position.h) and so survives a restart where positions do.
//
// Changes need a database handle whose role may change (CoreDB::allow_role_changes before
// serving); without it they are refused, and the server keeps the role it started with.
//
// Thread-safety: every member may be called from any thread; changes are serialised, and the
// queries take the same short lock.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config/host_addr.h"
#include "coredb/coredb.h"
#include "replication/backlog.h"
#include "replication/follower.h"
#include "replication/log_release.h"
#include "replication/position.h"
#include "replication/primary.h"
#include "replication/sync_tracker.h"

namespace kord::replication {

class RoleController {
 public:
  enum class Role { Primary, NotPrimary, Replica };

  struct Parts {
    coredb::CoreDB db;
    std::shared_ptr<Backlog> backlog;           // attached to `db`
    std::shared_ptr<SyncTracker> tracker;       // attached to `db`, or null (no sync replicas)
    std::shared_ptr<ReplicaPosition> position;  // where a replica's table is
    std::optional<config::HostPort> listen;     // where replicas connect to a primary
    // The link's TLS contexts (null: plain TCP): the server side checks replicas'
    // certificates while primary, the client side presents this server's while a replica.
    std::shared_ptr<SSL_CTX> server_tls = nullptr;
    std::shared_ptr<SSL_CTX> client_tls = nullptr;
    // The replica's own write log, or null: every follower this controller starts uses it.
    std::shared_ptr<ReplicaLog> replica_log = nullptr;
    // With `always`: the release set on the database's write log, closed until this server is
    // the primary. Null otherwise.
    std::shared_ptr<LogRelease> log_release = nullptr;
  };
  // How the server starts: as the primary of the backlog as it is (term 0, unless the
  // backlog's line says otherwise), as a replica of `primary`, or not primary.
  struct Initial {
    Role role = Role::NotPrimary;
    std::optional<config::HostPort> primary;  // with Role::Replica
    std::uint64_t term = 0;                   // with Role::Replica or Role::NotPrimary
  };

  // Null on failure, with the start-up text in `error` (a plain pointer result, as
  // Primary::start).
  static std::unique_ptr<RoleController> start(Parts parts, const Initial& initial,
                                               std::string& error);
  ~RoleController();  // stop()
  RoleController(const RoleController&) = delete;
  RoleController& operator=(const RoleController&) = delete;

  std::expected<void, std::string> become_primary(std::uint64_t term);
  std::expected<void, std::string> follow(const config::HostPort& primary, std::uint64_t term);
  void stop_accepting_writes();
  // False (nothing changed) unless this server is the primary with writes open.
  bool pause_writes();
  void resume_writes();
  // Ends the listener, the senders and the follower and lets go of the database handle.
  void stop();

  // For the election.
  Role role() const;
  bool is_primary() const { return role() == Role::Primary; }
  // The primary, with writes not refused for another cause (a failed save, a failing log).
  bool accepting_writes() const;
  // A replica that is connected to its primary, with its full copy (if any) in.
  bool replica_ready() const;
  // Where the table is: the line, the last number issued (primary) or applied (replica), and
  // that record's term.
  SavedPosition position() const;
  std::uint64_t last_sequence() const { return position().applied; }
  // The highest number the sync replicas confirmed (0 without a tracker).
  std::uint64_t confirmed_sequence() const;
  std::uint64_t term() const;
  // What a save that starts now may claim for its data (position.h), whatever the role.
  std::optional<SavedPosition> claim() const;
  // The port the replication listener got (0 while none listens).
  std::uint16_t listener_port() const;

 private:
  explicit RoleController(Parts parts);
  // Under mu_.
  SavedPosition issued_position() const;
  SavedPosition position_locked() const;
  std::expected<void, std::string> check_term(std::uint64_t term, const char* what) const;
  std::expected<void, std::string> start_listener();
  std::expected<void, std::string> start_follower(const config::HostPort& primary,
                                                  std::uint64_t term);
  // Writes closed as `role`; the tracker's waits woken.
  void close_writes(coredb::WriteRole role);
  // With a log release: returns once every record appended to the log so far is settled and
  // handed over. Writes closed, no follower running.
  void settle_log();

  // Constant after construction.
  const std::shared_ptr<Backlog> backlog_;
  const std::shared_ptr<SyncTracker> tracker_;
  const std::shared_ptr<ReplicaPosition> position_;
  const std::optional<config::HostPort> listen_;
  const std::shared_ptr<SSL_CTX> server_tls_;
  const std::shared_ptr<SSL_CTX> client_tls_;
  const std::shared_ptr<ReplicaLog> replica_log_;
  const std::shared_ptr<LogRelease> log_release_;

  mutable std::mutex mu_;
  std::optional<coredb::CoreDB> db_;  // guarded by mu_ (released by stop)
  Role role_ = Role::NotPrimary;      // guarded by mu_
  std::uint64_t term_ = 0;            // guarded by mu_
  // Guarded by mu_: the table is at the backlog's last number (this server issued since it
  // last followed), not at the replica position.
  bool issuing_ = false;
  std::optional<config::HostPort> following_;  // guarded by mu_
  std::unique_ptr<Primary> primary_;           // guarded by mu_
  std::unique_ptr<Follower> follower_;         // guarded by mu_
};

}  // namespace kord::replication
