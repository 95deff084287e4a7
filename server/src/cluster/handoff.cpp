/*
 * Moves a group's primary role to another live member through one etcd key, whose record passes
 * through stages. The primary pauses its writes and turns Asked into Fenced with its last
 * position; the target applies up to that position and writes Ready; the primary then moves the
 * leader key, the term and the request, now Done, in one transaction. The new primary marks the
 * request Taken, and until then other members hold off briefly. Every write to the request is
 * conditioned on the mod revision it was read at, so a side working from an old read changes
 * nothing.
 */
#include "cluster/handoff.h"

#include <algorithm>
#include <thread>

#include "cluster/stats.h"
#include "config/switchover_args.h"
#include "logging/log.h"

namespace kord::cluster {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;
using Stage = SwitchoverRecord::Stage;

spdlog::logger& log() {
  static spdlog::logger& logger = logging::get("kord::cluster");
  return logger;
}

// How often the waiting sides look again: short against the pause the writes see.
constexpr milliseconds PRIMARY_POLL{5};
// The target polls its own node's position, without a call to etcd, so it can look more often than
// the primary, whose every look is a round trip.
constexpr milliseconds TARGET_POLL{1};
// A request from elsewhere than the command may name any time: writes never stay paused longer
// than the command allows.
milliseconds bounded_timeout(const SwitchoverRecord& r) {
  // The minimum is taken as unsigned 64-bit, before the conversion to signed milliseconds, so a
  // huge number is cut to the limit instead of turning negative.
  return milliseconds(std::min<std::uint64_t>(r.timeout_ms, config::MAX_SWITCHOVER_TIMEOUT_MS));
}

// The longest the others wait for a handover's target to take the role before following it.
constexpr milliseconds STARTING_AT_MOST{1000};

}  // namespace

Handoff::Handoff(EtcdClient& etcd, const ElectionSettings& settings, Node& node)
    : etcd_(etcd),
      settings_(settings),
      node_(node),
      keys_(settings.group),
      key_(switchover_key(settings.group)) {}

// Only counts and logs the failure. Repeating the call is left to the caller, which may read the
// result's value only when this returns true.
template <typename T>
bool Handoff::ok(const EtcdResult<T>& result, std::string_view what) {
  if (result) return true;
  stats().etcd_errors.fetch_add(1, std::memory_order_relaxed);
  log().warn("etcd: {} failed ({}); retrying", what, result.error().message);
  return false;
}

// Callers tell two kinds of nothing apart by `revision`: 0 means the read failed and says nothing
// about the request, while a nonzero one means etcd answered and the key is absent or its value
// does not decode.
std::optional<Handoff::Request> Handoff::read(std::int64_t& revision) {
  revision = 0;
  auto got = etcd_.range(key_);
  if (!ok(got, "reading the switchover request")) return std::nullopt;
  revision = got->revision;
  if (got->kvs.empty()) return std::nullopt;
  auto rec = decode_switchover(got->kvs[0].value);
  if (!rec) return std::nullopt;
  return Request{got->kvs[0], std::move(*rec)};
}

// A compare-and-swap: with the request read at mod revision 40 and changed by someone at 41, the
// compare fails and the put is not made. The put names the request's lease again, because a put
// with lease 0 would unbind the key. False means either a lost race or a call that failed.
bool Handoff::update(const Request& req, const SwitchoverRecord& next) {
  auto done = etcd_.txn({{key_, Compare::Target::ModRevision, req.kv.mod_revision, ""}},
                        {{key_, encode(next), req.kv.lease}});
  return ok(done, "updating the switchover request") && done->succeeded;
}

void Handoff::fail(const Request& req, std::string reason) {
  log().warn("Switchover to {} refused: {}", host_port_text(req.rec.to), reason);
  SwitchoverRecord failed = req.rec;
  failed.stage = Stage::Failed;
  failed.reason = std::move(reason);
  // The outcome is ignored: if the request has changed since it was read, the newer record stands
  // and this reason is only in the log.
  update(req, failed);
}

void Handoff::wait_for_change(std::int64_t revision, milliseconds wait) {
  if (revision == 0) {
    // Without a revision there is no point to watch from; the short sleep keeps a caller from
    // spinning while etcd is down.
    std::this_thread::sleep_for(std::min(wait, milliseconds(100)));
    return;
  }
  // Starting one past the revision read leaves no gap: after a read at 50, a change at 51 is seen
  // even if it came before the watch opened. The event itself is dropped, as callers read the
  // request again.
  ok(etcd_.watch(key_, revision + 1, std::max(wait, milliseconds(1))),
     "watching the switchover request");
}

// Returns true when the caller must step down, false when it stays primary. With nothing asked,
// the call spends up to `wait` watching the key; otherwise it carries the request through to its
// end before returning.
bool Handoff::serve_as_primary(std::uint64_t term, const KeyValue& leader,
                               const std::function<bool()>& keep_lease, milliseconds wait) {
  std::int64_t revision = 0;
  auto req = read(revision);
  if (!req || req->rec.stage != Stage::Asked) {
    wait_for_change(revision, wait);
    return false;
  }
  const auto to = host_port_text(req->rec.to);
  if (req->rec.to == settings_.advertise) {
    fail(*req,
         fmt::format("{} is already the primary of group {} (term {})", to, settings_.group, term));
    return false;
  }
  // Read for more than the check: the entry's lease and create revision go into the handover
  // transaction. If the read fails, the request stays Asked and a later call takes it up again.
  auto entry = etcd_.range(keys_.node(req->rec.to));
  if (!ok(entry, "reading the switchover target's entry")) return false;
  if (entry->kvs.empty() || !decode_node(entry->kvs[0].value)) {
    fail(*req, fmt::format("{} is not a live member of group {}", to, settings_.group));
    return false;
  }
  return fence_and_hand_over(term, leader, *req, entry->kvs[0], keep_lease);
}

// Once the pause has succeeded, each return of false resumes writes first and each return of true
// leaves them closed. A new exit must keep to that, or the group is left with a primary that takes
// no writes.
bool Handoff::fence_and_hand_over(std::uint64_t term, const KeyValue& leader, const Request& asked,
                                  const KeyValue& target, const std::function<bool()>& keep_lease) {
  const auto to = host_port_text(asked.rec.to);
  if (!node_.pause_writes()) {
    fail(asked, fmt::format("the primary of group {} could not pause its writes", settings_.group));
    return false;
  }
  // The deadline counts from the pause, so the time spent on etcd calls is part of what writers
  // are made to wait.
  const auto paused_at = Clock::now();
  const auto timeout = bounded_timeout(asked.rec);
  const auto deadline = paused_at + timeout;
  SwitchoverRecord fenced = asked.rec;
  fenced.stage = Stage::Fenced;
  fenced.term = term;
  // Read after the pause, so that it covers the last write let in. With 120 here, the target has
  // to hold record 120.
  fenced.position = node_.position().applied;
  if (!update(asked, fenced)) {
    node_.resume_writes();
    return false;
  }
  log().info("Switchover to {}: writes paused after record {} of term {}", to, fenced.position,
             term);
  // Does not leave the loop by itself; each use is followed by a return of false.
  auto give_up = [&](std::string_view why) {
    node_.resume_writes();
    log().warn("Switchover to {} called off after {} ms, writes resumed: {}", to,
               duration_cast<milliseconds>(Clock::now() - paused_at).count(), why);
  };
  for (;;) {
    if (!keep_lease()) {
      give_up("the lease can no longer be trusted");
      return false;
    }
    std::int64_t revision = 0;
    auto now = read(revision);
    // A nonzero revision shows that etcd answered and there is no readable request. A failed read
    // leaves 0 and falls through, to be tried again until the deadline.
    if (!now && revision != 0) {
      give_up("the request was withdrawn");
      return false;
    }
    if (now && now->rec.stage == Stage::Failed) {
      give_up(now->rec.reason);
      return false;
    }
    if (now && now->rec.stage != Stage::Asked && now->rec.stage != Stage::Fenced &&
        now->rec.stage != Stage::Ready) {
      give_up("the request changed under way");
      return false;
    }
    // The target's word is enough only when syncreplicas is 0; otherwise this node's confirmed
    // position must reach the fence as well. With the fence at 120, Ready at 120 and 118
    // confirmed, the loop goes round again.
    const bool ready =
        now && now->rec.stage == Stage::Ready && now->rec.position >= fenced.position &&
        (settings_.syncreplicas == 0 || node_.position().confirmed >= fenced.position);
    if (ready) {
      const auto outcome = hand_over(term, leader, *now, target, deadline);
      if (outcome == Outcome::Unknown) {
        // The transaction may have gone through: writes stay closed and the caller steps down;
        // its next look at the leader key settles who holds the group.
        log().warn("Switchover to {}: whether the handover went through is unknown; stepping "
                   "down with writes closed",
                   to);
        return true;
      }
      if (outcome == Outcome::Done) {
        log().info(
            "Handed the primary role of group {} to {} in term {}; writes were paused "
            "for {} ms",
            settings_.group, to, term + 1,
            duration_cast<milliseconds>(Clock::now() - paused_at).count());
        return true;
      }
      // Takes effect only if the request is still as read. After an unanswered handover that
      // hand_over settled as Failed, this compare misses and the reason written there stands.
      fail(*now, fmt::format("the handover to {} did not go through (its lease or the leader "
                             "key changed meanwhile)",
                             to));
      give_up("the handover transaction failed");
      return false;
    }
    // Checked after readiness, so a Ready found in the last round still goes through.
    if (Clock::now() >= deadline) {
      const auto why = fmt::format("{} did not confirm record {} within {} ms", to, fenced.position,
                                   timeout.count());
      if (now) fail(*now, why);
      give_up(why);
      return false;
    }
    std::this_thread::sleep_for(PRIMARY_POLL);
  }
}

// Four compares guard the move: the leader key and the term are still this primary's, the request
// is still the Ready one, and the target's entry has not been deleted or made anew since it was
// read. In term 7, the leader record, the term key and the Done record all get 8 together or not
// at all. The leader key is bound to the target's lease, so from then on it lives and ends with
// the target.
Handoff::Outcome Handoff::hand_over(std::uint64_t term, const KeyValue& leader,
                                   const Request& ready, const KeyValue& target,
                                   Clock::time_point deadline) {
  auto rec = decode_node(target.value);
  // Lease 0 would leave the leader key bound to nothing, so it would outlive a dead target.
  // Nothing has been sent yet, hence a plain NotDone.
  if (!rec || target.lease == 0) return Outcome::NotDone;
  const LeaderRecord next{rec->advertise, rec->replication, term + 1};
  SwitchoverRecord done = ready.rec;
  done.stage = Stage::Done;
  done.term = term + 1;
  auto txn = etcd_.txn(
      {{keys_.leader, Compare::Target::ModRevision, leader.mod_revision, ""},
       {keys_.term, Compare::Target::Value, 0, std::to_string(term)},
       {key_, Compare::Target::ModRevision, ready.kv.mod_revision, ""},
       {keys_.node(rec->advertise), Compare::Target::CreateRevision, target.create_revision, ""}},
      {{keys_.leader, encode(next), target.lease},
       {keys_.term, std::to_string(term + 1), 0},
       {key_, encode(done), ready.kv.lease}});
  if (ok(txn, "handing over the leader key")) {
    return txn->succeeded ? Outcome::Done : Outcome::NotDone;
  }
  // Unanswered: etcd may apply it yet. Moving the request on as it was read makes the handover's
  // compare fail from then on; if that move finds the request changed, the leader key tells.
  SwitchoverRecord failed = ready.rec;
  failed.stage = Stage::Failed;
  failed.reason = "etcd did not answer the handover";
  for (;;) {
    // This and the handover compare the same mod revision and both write the key, so at most one
    // can succeed. With Ready at 60, whichever is applied first moves the key past 60 and the
    // other's compare fails.
    auto settled = etcd_.txn({{key_, Compare::Target::ModRevision, ready.kv.mod_revision, ""}},
                             {{key_, encode(failed), ready.kv.lease}});
    if (ok(settled, "settling an unanswered handover")) {
      if (settled->succeeded) return Outcome::NotDone;
      auto now = etcd_.range(keys_.leader);
      if (!ok(now, "reading the leader after an unanswered handover")) return Outcome::Unknown;
      const bool handed = !now->kvs.empty() && now->kvs[0].lease == target.lease &&
                          decode_leader(now->kvs[0].value) == next;
      // Not finding the target is no proof that the handover failed: the request may have been
      // changed by an earlier round of this loop whose answer was lost. That stays Unknown, and
      // the caller steps down.
      return handed ? Outcome::Done : Outcome::Unknown;
    }
    if (Clock::now() >= deadline) return Outcome::Unknown;
    std::this_thread::sleep_for(PRIMARY_POLL);
  }
}

// Returns true only for a request still Asked, after waiting for its next change; every other path
// returns false, even the one that has just written Ready. Catching up blocks the calling thread
// for up to the budget.
bool Handoff::serve_as_target(const LeaderRecord& primary, milliseconds wait) {
  std::int64_t revision = 0;
  auto req = read(revision);
  // An offer lapses with its request: a later leader key in that term is not a handover.
  if (revision != 0 && (!req || req->rec.to != settings_.advertise ||
                        req->rec.stage == Stage::Failed)) {
    handed_.reset();
  }
  if (!req || req->rec.to != settings_.advertise) return false;
  const auto me = host_port_text(settings_.advertise);
  if (req->rec.stage == Stage::Asked) {
    // The primary fences next: be there at once rather than at the next look.
    wait_for_change(revision, std::min(wait, milliseconds(200)));
    return true;
  }
  if (req->rec.stage != Stage::Fenced) return false;
  // The fenced position was taken in the request's term, so it is compared with this node's only
  // while following that same term.
  if (req->rec.term != primary.term) {
    fail(*req, fmt::format("{} follows term {}, not the primary's term {}", me, primary.term,
                           req->rec.term));
    return false;
  }
  if (!node_.replica_ready()) {
    fail(*req, fmt::format("{} is not ready: it is not streaming from the primary (still "
                           "connecting, or its full copy is not finished)",
                           me));
    return false;
  }
  // A tenth of the time less than the primary allows, so that the primary reads this side's
  // reason (how far it got) rather than its own timeout.
  const milliseconds budget = bounded_timeout(req->rec) - bounded_timeout(req->rec) / 10;
  // For a request of 5000 ms this side gives up after 4500. Below 10 ms the integer division takes
  // nothing off.
  const auto deadline = Clock::now() + budget;
  std::uint64_t applied = node_.position().applied;
  while (applied < req->rec.position) {
    if (Clock::now() >= deadline) {
      fail(*req, fmt::format("{} did not catch up to record {} within {} ms (it holds {})", me,
                             req->rec.position, budget.count(), applied));
      return false;
    }
    std::this_thread::sleep_for(TARGET_POLL);
    applied = node_.position().applied;
  }
  SwitchoverRecord ready = req->rec;
  ready.stage = Stage::Ready;
  ready.position = applied;
  if (update(*req, ready)) {
    // The term hand_over will use: a fence in term 7 offers 8. It is set only once Ready is known
    // to be written.
    handed_ = req->rec.term + 1;
    log().info("Switchover: this server holds record {} of term {} and is ready to take over",
               applied, req->rec.term);
  }
  return false;
}

// True tells the caller to hold off and ask again: the leader key names a primary, put there by a
// handover, that has not yet marked the request Taken. Term and address must both match, so an old
// Done record delays nobody.
bool Handoff::new_primary_starting(const LeaderRecord& leader, milliseconds wait) {
  std::int64_t revision = 0;
  auto req = read(revision);
  if (!req || req->rec.stage != Stage::Done || req->rec.term != leader.term ||
      req->rec.to != leader.advertise) {
    starting_.reset();
    return false;
  }
  const auto now = Clock::now();
  // The clock starts at the first sight of a term and is kept over later calls; restarting it each
  // time would make the limit endless.
  if (!starting_ || starting_->first != leader.term) starting_.emplace(leader.term, now);
  if (now - starting_->second >= STARTING_AT_MOST) return false;
  // The change to Taken ends this wait early, and the next call then returns false.
  wait_for_change(revision, std::min(wait, milliseconds(100)));
  return true;
}

// Called with the term just won; the check on it leaves another handover's record alone. It is
// tried once: if the mark is not written, the others stop waiting after STARTING_AT_MOST.
void Handoff::taken(std::uint64_t term) {
  handed_.reset();
  std::int64_t revision = 0;
  auto req = read(revision);
  if (!req || req->rec.stage != Stage::Done || req->rec.term != term) return;
  SwitchoverRecord taken = req->rec;
  taken.stage = Stage::Taken;
  update(*req, taken);
}

}  // namespace kord::cluster
