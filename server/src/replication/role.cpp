/*
 * Moves a running server between numbering its own writes and applying another primary's, and
 * keeps one line of record numbers across the change. issuing_ selects where the table's position
 * is read: the backlog's last number while it is set, the replica position otherwise.
 * become_primary carries that position into the backlog and follow carries it back. Both first end
 * what could move it, by closing writes or stopping the follower, and settle the log before they
 * read it. The private helpers expect mu_ to be held and must not lock it, since std::mutex is not
 * recursive.
 */
#include "replication/role.h"

#include "replication/history.h"

#include <random>

#include "coredb/write_fence.h"
#include "logging/log.h"
#include "replication/link.h"
#include "writelog/writelog.h"

namespace kord::replication {
namespace {

spdlog::logger& log() {
  static spdlog::logger& logger = logging::get("kord::replication");
  return logger;
}

using Fault = std::unexpected<std::string>;

}  // namespace

RoleController::RoleController(Parts parts)
    : backlog_(std::move(parts.backlog)),
      tracker_(std::move(parts.tracker)),
      position_(std::move(parts.position)),
      listen_(std::move(parts.listen)),
      server_tls_(std::move(parts.server_tls)),
      client_tls_(std::move(parts.client_tls)),
      replica_log_(std::move(parts.replica_log)),
      log_release_(std::move(parts.log_release)),
      db_(std::move(parts.db)) {}

std::unique_ptr<RoleController> RoleController::start(Parts parts, const Initial& initial,
                                                      std::string& error) {
  std::unique_ptr<RoleController> c(new RoleController(std::move(parts)));
  // Declared after c so that it is released first: on a failed start c's destructor runs stop(),
  // which locks the same mutex.
  std::lock_guard lock(c->mu_);
  // A saved position may be of a later term than the one given: with 3 given and 5 saved, the
  // server starts in 5. A primary takes the backlog's term instead, just below.
  c->term_ = std::max(initial.term, c->position_->current().term);
  std::expected<void, std::string> started;
  switch (initial.role) {
    case Role::Primary:
      c->db_->set_write_role(coredb::WriteRole::Primary);
      c->term_ = c->backlog_->term_line().term;
      c->issuing_ = true;
      c->role_ = Role::Primary;
      if (c->log_release_) c->log_release_->open();
      started = c->start_listener();
      break;
    case Role::Replica:
      if (!initial.primary) {
        error = "A replica needs the address of its primary";
        return nullptr;
      }
      c->db_->make_replica();
      c->role_ = Role::Replica;
      started = c->start_follower(*initial.primary, c->term_);
      break;
    case Role::NotPrimary:
      c->db_->set_write_role(coredb::WriteRole::NotPrimary);
      c->role_ = Role::NotPrimary;
      break;
  }
  if (!started) {
    error = std::move(started.error());
    return nullptr;
  }
  return c;
}

RoleController::~RoleController() { stop(); }

// The primary and the follower were started on *db_, so both end before the handle is released. A
// second call, as from the destructor, finds everything empty and does nothing.
void RoleController::stop() {
  std::lock_guard lock(mu_);
  if (primary_) primary_->stop();
  if (follower_) follower_->stop();
  primary_.reset();
  follower_.reset();
  db_.reset();
}

std::expected<void, std::string> RoleController::start_listener() {
  if (!listen_) return {};  // a primary without a listener takes no replicas (tests)
  std::string error;
  primary_ = Primary::start(*listen_, *db_, backlog_, tracker_.get(), error, server_tls_);
  if (!primary_) return Fault(std::move(error));
  return {};
}

std::expected<void, std::string> RoleController::start_follower(const config::HostPort& primary,
                                                                std::uint64_t term) {
  std::string error;
  follower_ = Follower::start(primary, *db_, position_, error, client_tls_, term, replica_log_);
  if (!follower_) return Fault(std::move(error));
  // Set only once the follower has started, so a non-null follower_ means following_ holds its
  // address. become_primary dereferences it on that ground when it has to follow again.
  following_ = primary;
  return {};
}

// An equal term passes: in term 5, a change to 4 is refused and one to 5 goes on. The empty handle
// is tested first because stop() releases it and the next test dereferences it.
std::expected<void, std::string> RoleController::check_term(std::uint64_t term,
                                                            const char* what) const {
  if (!db_) return Fault("The server is stopping");
  if (!db_->role_changes()) return Fault("This server's replication role cannot change");
  if (term < term_) {
    return Fault(std::string(what) + " in term " + std::to_string(term) +
                 ", older than the current term " + std::to_string(term_));
  }
  return {};
}

void RoleController::close_writes(coredb::WriteRole role) {
  if (!coredb::write_fence::close_writes(*db_, role)) {
    log().error("A write was still under way 10 s after writes were closed; going on");
  }
  if (tracker_) tracker_->step_down();
}

// Writes must be closed and the follower stopped before this, or records appended after the roll
// would not be covered by it.
void RoleController::settle_log() {
  writelog::WriteLog* wlog = db_->writelog();
  if (!log_release_ || wlog == nullptr) return;
  // The flusher writes, syncs and hands over a roll's tail (every record appended before it)
  // before the roll returns; rounds taken before it were done with already.
  if (auto rolled = wlog->roll(); !rolled) {
    log().warn("The write log did not start a new segment at the change of role: {}",
               rolled.error());
  }
}

// A primary promoted at record 100 of term 3 into term 4 has a line that starts at 101. Until it
// issues a record, its last number is 100, below that start, so the position carries term 3; from
// 101 on it carries 4.
SavedPosition RoleController::issued_position() const {
  const TermLine line = backlog_->term_line();
  const std::uint64_t last = backlog_->next_seq() - 1;
  return SavedPosition{backlog_->history(), last, last >= line.first ? line.term : line.before};
}

SavedPosition RoleController::position_locked() const {
  return issuing_ ? issued_position() : position_->current();
}

std::expected<void, std::string> RoleController::become_primary(std::uint64_t term) {
  std::lock_guard lock(mu_);
  if (auto ok = check_term(term, "Cannot become the primary"); !ok) return ok;
  // A repeated call changes nothing. After stop_accepting_writes the role is NotPrimary, so the
  // same term passes here and opens writes again.
  if (role_ == Role::Primary && term == term_) return {};
  if (role_ == Role::Primary) close_writes(coredb::WriteRole::NotPrimary);
  const bool followed = follower_ != nullptr;
  if (follower_) {
    follower_->stop();
    follower_.reset();
    const auto at = position_->current();
    // No history means there is no table to continue, and a new line is started below. With a
    // history, an empty claim refuses the promotion; term_ is still the old one, so following
    // resumes in it.
    if (at.history != 0 && !position_->claim()) {
      // The table is a full copy whose catch-up has not passed the image: not a whole copy.
      auto resumed = start_follower(*following_, term_);
      return Fault("This replica does not hold a whole copy of its primary's table yet" +
                   (resumed ? std::string() : "; following again failed: " + resumed.error()));
    }
  }
  settle_log();
  if (followed && log_release_ && replica_log_) {
    // A primary must hold on its disk every record it goes on from.
    if (auto held = replica_log_->settle(false); !held) {
      // With 100 applied but only 98 durable, the position goes back to 98 and the follower asks
      // for 99 again. The test keeps the position from being moved forward.
      if (replica_log_->durable() < position_->current().applied) {
        position_->applied(replica_log_->durable());
      }
      auto resumed = start_follower(*following_, term_);
      return Fault("This replica's write log lost records: " + held.error() +
                   (resumed ? std::string() : "; following again failed: " + resumed.error()));
    }
  }
  // Read before the backlog restarts and before issuing_ changes, since both decide what it
  // returns.
  SavedPosition at = position_locked();
  if (primary_) {
    primary_->stop();
    primary_.reset();
  }
  if (at.history == 0) at = SavedPosition{new_history_id(), 0, 0};
  const std::uint64_t next = at.applied + 1;
  // From position 100 of term 3, a promotion to term 4 gives a line starting at 101 with 3 before
  // it. A replica at 100 of term 3 is then vouched for and can resume here.
  backlog_->restart(next, at.history, TermLine{term, next, at.term});
  if (tracker_) tracker_->restart(at.applied);
  term_ = term;
  issuing_ = true;
  following_.reset();
  // Not primary until the listener is up: if that fails, writes are still closed, and a call with
  // the same term is not taken for a repeat.
  role_ = Role::NotPrimary;
  if (auto listening = start_listener(); !listening) return Fault(listening.error());
  if (log_release_) log_release_->open();
  // Writes open last, when the backlog, tracker, listener and log release are all ready for the
  // first record.
  coredb::write_fence::open_writes(*db_);
  role_ = Role::Primary;
  log().info("This server is the primary in term {}: records from {} on", term, next);
  return {};
}

std::expected<void, std::string> RoleController::follow(const config::HostPort& primary,
                                                        std::uint64_t term) {
  std::lock_guard lock(mu_);
  if (auto ok = check_term(term, "Cannot follow a primary"); !ok) return ok;
  if (role_ == Role::Replica && following_ == primary && term == term_) return {};
  if (role_ == Role::Primary) {
    // The gate goes straight to the replica's answer, and writes already past it are waited for,
    // so the last issued number can be read below.
    close_writes(coredb::WriteRole::Replica);
  } else {
    db_->make_replica();
  }
  if (follower_) {
    follower_->stop();
    follower_.reset();
  }
  if (issuing_) {
    // Every write that passed the gate has ended, and (with a log release) every record it
    // appended is settled: the table is exactly at the last number, and stays there.
    settle_log();
    // Must precede clearing issuing_: from then on the position is read from here and no longer
    // from the backlog.
    position_->set(issued_position());
    if (log_release_ && replica_log_) replica_log_->issued_up_to(position_->current().applied);
    issuing_ = false;
  }
  if (primary_) {
    primary_->stop();
    primary_.reset();
  }
  // The log's rounds from here on are this replica's, not records for replicas of its own.
  if (log_release_) log_release_->close();
  term_ = term;
  role_ = Role::Replica;
  const auto at = position_->current();
  log().info("Following the primary at {} in term {}, from record {} (term {})",
             link::address_text(primary), term, at.applied + 1, at.term);
  return start_follower(primary, term);
}

// issuing_ and the listener are left as they are, so the position still comes from the backlog and
// connected replicas can fetch its last records.
void RoleController::stop_accepting_writes() {
  std::lock_guard lock(mu_);
  if (role_ != Role::Primary || !db_) return;
  close_writes(coredb::WriteRole::NotPrimary);
  role_ = Role::NotPrimary;
  log().info("This server stopped accepting writes (term {}, last record {})", term_,
             backlog_->next_seq() - 1);
}

bool RoleController::pause_writes() {
  std::lock_guard lock(mu_);
  // A second pause finds the write role already Paused and returns false, so only the call that
  // paused gets true.
  if (role_ != Role::Primary || !db_ || db_->write_role() != coredb::WriteRole::Primary) {
    return false;
  }
  if (!coredb::write_fence::pause_writes(*db_)) {
    log().error("A write was still under way 10 s after writes were paused; going on");
  }
  log().info("Writes paused for a switch (term {}, last record {})", term_,
             backlog_->next_seq() - 1);
  return true;
}

void RoleController::resume_writes() {
  std::lock_guard lock(mu_);
  // Only a pause is undone here; writes closed by a change of role stay closed.
  if (role_ != Role::Primary || !db_ || db_->write_role() != coredb::WriteRole::Paused) return;
  coredb::write_fence::open_writes(*db_);
  log().info("Writes resumed (term {})", term_);
}

RoleController::Role RoleController::role() const {
  std::lock_guard lock(mu_);
  return role_;
}

// A pause does not show here, because role_ stays Primary during it. Without a write log only the
// role and the database's own state count.
bool RoleController::accepting_writes() const {
  std::lock_guard lock(mu_);
  if (role_ != Role::Primary || !db_ || db_->is_poisoned()) return false;
  const writelog::WriteLog* log = db_->writelog();
  return log == nullptr || !log->refusing_writes();
}

bool RoleController::replica_ready() const {
  std::lock_guard lock(mu_);
  return role_ == Role::Replica && follower_ && follower_->streaming();
}

SavedPosition RoleController::position() const {
  std::lock_guard lock(mu_);
  return position_locked();
}

// Needs no lock for tracker_, which is not reassigned after construction.
std::uint64_t RoleController::confirmed_sequence() const {
  return tracker_ ? tracker_->acked() : 0;
}

std::uint64_t RoleController::term() const {
  std::lock_guard lock(mu_);
  return term_;
}

std::uint16_t RoleController::listener_port() const {
  std::lock_guard lock(mu_);
  return primary_ ? primary_->port() : 0;
}

// While issuing, the table is whole at the last number, so there is always something to claim. A
// replica's claim may be empty, as during a full copy's catch-up.
std::optional<SavedPosition> RoleController::claim() const {
  std::lock_guard lock(mu_);
  if (issuing_) return issued_position();
  return position_->claim();
}

}  // namespace kord::replication
