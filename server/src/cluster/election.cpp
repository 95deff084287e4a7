#include "cluster/election.h"

#include <algorithm>

#include "cluster/etcd_client.h"
#include "cluster/handoff.h"
#include "cluster/records.h"
#include "cluster/stats.h"
#include "logging/log.h"

namespace kord::cluster {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

spdlog::logger& log() {
  static spdlog::logger& logger = logging::get("kord::cluster");
  return logger;
}

// The longest the loop sleeps or watches in one go, so that stop() is never kept waiting.
constexpr milliseconds MAX_WAIT{500};

}  // namespace

ElectionTimings::ElectionTimings(std::chrono::seconds ttl)
    : renew(duration_cast<milliseconds>(ttl) / 3),
      trust(duration_cast<milliseconds>(ttl) -
            std::max(duration_cast<milliseconds>(ttl) / 4, milliseconds(500))),
      call_limit(std::min(renew, milliseconds(2000))),
      rank_step(std::max(duration_cast<milliseconds>(ttl) / 20, milliseconds(100))) {}

struct Election::Loop {
  Loop(Election& e)
      : election(e),
        etcd(e.settings_.etcd, e.timings_.call_limit),
        keys(e.settings_.group),
        handoff(etcd, e.settings_, e.node_) {}

  Election& election;
  EtcdClient etcd;
  GroupKeys keys;
  Handoff handoff;  // a planned switch (handoff.h)
  std::int64_t lease = 0;
  Clock::time_point next_renew{};
  std::optional<LeaderRecord> followed;  // the argument of the last follow()
  std::uint64_t published = 0;           // the confirmed position last put
  std::int64_t entry_lease = 0;          // the lease and position of the node entry last put
  std::uint64_t entry_applied = 0;
  bool primary = false;

  const ElectionSettings& settings() const { return election.settings_; }
  const ElectionTimings& timings() const { return election.timings_; }
  Node& node() const { return election.node_; }

  template <typename T>
  bool ok(const EtcdResult<T>& result, std::string_view what) {
    if (result) return true;
    stats().etcd_errors.fetch_add(1, std::memory_order_relaxed);
    log().warn("etcd: {} failed ({}); retrying", what, result.error().message);
    return false;
  }

  // Sleeps up to `d`; false when stop() was called meanwhile.
  bool pause(milliseconds d) {
    std::unique_lock lock(election.mutex_);
    return !election.wake_.wait_for(lock, std::min(d, MAX_WAIT),
                                    [this] { return election.stopping_; });
  }
  bool stopping() {
    std::lock_guard lock(election.mutex_);
    return election.stopping_;
  }

  // Tells the write path how long this node may acknowledge writes (see publish_trust_to).
  void publish_trust() {
    if (!election.sink_) return;
    election.sink_(primary ? election.trust_.until() : LeaseTrust::Clock::time_point{});
  }

  void step_down(std::string_view why) {
    if (!primary) return;
    // The write path first: its answers stop at once, whatever the node is doing.
    primary = false;
    publish_trust();
    node().stop_accepting_writes();
    election.primary_.store(false, std::memory_order_release);
    stats().is_primary.store(false, std::memory_order_relaxed);
    log().warn("Stepped down as primary of group {} in term {}: {}", settings().group,
               election.term(), why);
  }

  void become_primary(std::uint64_t term) {
    // Only ever raise the published position: the last primary's figure stays the floor.
    auto confirmed = etcd.range(keys.confirmed);
    if (confirmed && !confirmed->kvs.empty()) {
      if (auto rec = decode_confirmed(confirmed->kvs[0].value)) published = rec->position;
    }
    // Trusted first, so that the server's check passes as soon as it takes writes.
    election.term_.store(term, std::memory_order_relaxed);
    election.primary_.store(true, std::memory_order_release);
    primary = true;
    publish_trust();
    node().become_primary(term);
    if (!node().is_primary()) {
      // The node could not take the role (a replica whose full copy is not whole yet): the
      // term is handed back rather than held by a primary that takes no writes.
      step_down("this server could not take the primary role");
      give_up_lease();
      // Long enough for another member to win before this one tries again.
      pause(timings().renew);
      return;
    }
    followed.reset();
    stats().term.store(term, std::memory_order_relaxed);
    stats().is_primary.store(true, std::memory_order_relaxed);
    stats().failovers.fetch_add(1, std::memory_order_relaxed);
    log().info("Primary of group {} in term {}", settings().group, term);
  }

  // Put again only when the position moved (or with a new lease): the entry lives as long as
  // the lease, so an idle group writes nothing to etcd's log but the renewals.
  void put_node_entry() {
    const auto applied = node().position().applied;
    if (entry_lease == lease && entry_applied == applied) return;
    const NodeRecord rec{settings().advertise, settings().replication, applied};
    if (ok(etcd.put(keys.node(settings().advertise), encode(rec), lease),
           "putting this node's entry")) {
      entry_lease = lease;
      entry_applied = applied;
    }
  }

  bool grant() {
    const auto sent = Clock::now();
    auto granted = etcd.grant(settings().ttl.count());
    if (!ok(granted, "granting a lease")) return false;
    lease = *granted;
    election.trust_.renewed(sent);
    next_renew = sent + timings().renew;
    put_node_entry();
    return true;
  }

  void renew() {
    const auto sent = Clock::now();
    auto renewed = etcd.keepalive(lease);
    if (renewed) {
      election.trust_.renewed(sent);
      publish_trust();
      next_renew = sent + timings().renew;
      put_node_entry();
      return;
    }
    ok(renewed, "renewing the lease");
    // Try again soon, well before the trust runs out.
    next_renew = Clock::now() + timings().renew / 2;
    if (renewed.error().kind == EtcdError::Kind::LeaseExpired) {
      election.trust_.revoke();
      step_down("its lease expired");
      lease = 0;
    }
  }

  // Gives up a lease this node holds but must not act on (a leader key it wrote without
  // knowing, or one it stopped trusting): the key goes with it and a new lease is granted.
  void give_up_lease() {
    if (lease == 0) return;
    if (ok(etcd.revoke(lease), "revoking the lease")) {
      election.trust_.revoke();
      lease = 0;
    }
  }

  bool eligible(std::uint64_t applied) {
    if (settings().syncreplicas == 0) return true;
    auto confirmed = etcd.range(keys.confirmed);
    if (!ok(confirmed, "reading the confirmed position")) return false;
    if (confirmed->kvs.empty()) return true;
    auto rec = decode_confirmed(confirmed->kvs[0].value);
    return !rec || applied >= rec->position;
  }

  // How many live, eligible candidates stand before this one: more advanced, or as advanced
  // with a smaller address.
  std::size_t rank(std::uint64_t applied, std::uint64_t floor) {
    auto entries = etcd.range(keys.nodes, true);
    if (!ok(entries, "reading the node entries")) return 0;
    const auto mine = host_port_text(settings().advertise);
    std::size_t ahead = 0;
    for (const auto& kv : entries->kvs) {
      auto rec = decode_node(kv.value);
      if (!rec || rec->advertise == settings().advertise || rec->applied < floor) continue;
      if (rec->applied > applied ||
          (rec->applied == applied && host_port_text(rec->advertise) < mine)) {
        ++ahead;
      }
    }
    return ahead;
  }

  std::uint64_t confirmed_floor() {
    if (settings().syncreplicas == 0) return 0;
    auto confirmed = etcd.range(keys.confirmed);
    if (!confirmed || confirmed->kvs.empty()) return 0;
    auto rec = decode_confirmed(confirmed->kvs[0].value);
    return rec ? rec->position : 0;
  }

  bool leader_exists() {
    auto leader = etcd.range(keys.leader);
    return !leader || !leader->kvs.empty();  // unknown counts as taken: never race blindly
  }

  void campaign() {
    // A term this node campaigns for is never one a handover offered it.
    handoff.forget();
    const auto applied = node().position().applied;
    if (!eligible(applied)) {
      pause(MAX_WAIT);
      return;
    }
    // Publish where this node stands and give the others a step to do the same.
    put_node_entry();
    if (!pause(timings().rank_step)) return;
    const auto ahead = rank(applied, confirmed_floor());
    for (std::size_t i = 0; i < ahead; ++i) {
      if (!pause(timings().rank_step)) return;
    }
    if (ahead > 0 && leader_exists()) return;
    auto term_kv = etcd.range(keys.term);
    if (!ok(term_kv, "reading the term")) return;
    std::uint64_t term = 0;
    Compare term_unchanged{keys.term, Compare::Target::CreateRevision, 0, ""};
    if (!term_kv->kvs.empty()) {
      auto parsed = decode_term(term_kv->kvs[0].value);
      if (!parsed) {
        log().error("etcd: the term of group {} is not a number; not campaigning",
                    settings().group);
        pause(MAX_WAIT);
        return;
      }
      term = *parsed;
      term_unchanged = {keys.term, Compare::Target::ModRevision, term_kv->kvs[0].mod_revision, ""};
    }
    const LeaderRecord rec{settings().advertise, settings().replication, term + 1};
    auto won = etcd.txn({{keys.leader, Compare::Target::CreateRevision, 0, ""}, term_unchanged},
                        {{keys.leader, encode(rec), lease}, {keys.term, std::to_string(term + 1), 0}});
    // An unanswered try may still have won: the next look at the leader key finds it ours
    // and gives it up, since a term this node did not see begin is not acted on.
    if (!ok(won, "campaigning") || !won->succeeded) return;
    if (!election.trust_.trusted()) {
      give_up_lease();
      return;
    }
    become_primary(term + 1);
  }

  void publish_confirmed() {
    if (settings().syncreplicas == 0) return;
    const auto position = node().position().confirmed;
    if (position <= published) return;
    const ConfirmedRecord rec{election.term(), position};
    if (ok(etcd.put(keys.confirmed, encode(rec)), "publishing the confirmed position")) {
      published = position;
    }
  }

  void follow(const LeaderRecord& rec) {
    if (followed == rec) return;
    node().follow(rec.replication, rec.term);
    followed = rec;
    election.term_.store(rec.term, std::memory_order_relaxed);
    stats().term.store(rec.term, std::memory_order_relaxed);
    log().info("Following {} (replication {}) in term {}", host_port_text(rec.advertise),
               host_port_text(rec.replication), rec.term);
  }

  // A planned switch's leader key, written by the last primary with this node's lease in the
  // term it offered this node: this node won that term without campaigning.
  bool handed_to_me(const std::optional<LeaderRecord>& rec) {
    if (!rec || rec->advertise != settings().advertise || handoff.handed_term() != rec->term ||
        !election.trust_.trusted()) {
      return false;
    }
    become_primary(rec->term);
    if (primary) {
      handoff.taken(rec->term);
    } else {
      handoff.forget();
    }
    return true;
  }

  // While a primary waits in a switch: renews when due; false once it is no longer primary or
  // the server is stopping (which then need not wait for the switch's timeout).
  bool keep_lease() {
    if (stopping()) return false;
    if (Clock::now() >= next_renew) renew();
    return primary && election.trust_.trusted();
  }

  void step() {
    if (primary && !election.trust_.trusted()) step_down("its lease can no longer be trusted");
    if (lease == 0 && !grant()) {
      pause(MAX_WAIT);
      return;
    }
    if (Clock::now() >= next_renew) renew();
    if (lease == 0) return;
    auto leader = etcd.range(keys.leader);
    if (!ok(leader, "reading the leader")) {
      pause(MAX_WAIT);
      return;
    }
    if (leader->kvs.empty()) {
      if (primary) step_down("its leader key is gone");
      campaign();
      return;
    }
    const auto& kv = leader->kvs[0];
    auto rec = decode_leader(kv.value);
    // Woken by the next change of the key it watches, or in time for the next renewal.
    const auto wait = std::clamp(duration_cast<milliseconds>(next_renew - Clock::now()),
                                 milliseconds(1), MAX_WAIT);
    if (kv.lease == lease) {
      if (!primary) {
        if (handed_to_me(rec)) return;
        give_up_lease();
        return;
      }
      publish_confirmed();
      if (handoff.serve_as_primary(election.term(), kv, [this] { return keep_lease(); }, wait)) {
        step_down("it handed the primary role to the switchover's target");
      }
      return;
    }
    if (primary) step_down("another node holds the leader key");
    if (rec && handoff.handed_term() && rec->term >= *handoff.handed_term()) handoff.forget();
    if (rec && rec->advertise != settings().advertise) {
      if (followed != rec && handoff.new_primary_starting(*rec, wait)) return;
      follow(*rec);
      if (handoff.serve_as_target(*rec, wait)) return;
    }
    // The range reaches the switchover key too (and the node entries between them), so that a
    // request naming this member is seen at once; from the read's revision on, so that no
    // older change of the range wakes it.
    auto changed = etcd.watch(keys.leader, leader->revision + 1, wait,
                              switchover_key(settings().group) + '\0');
    if (!ok(changed, "watching the leader")) pause(MAX_WAIT);
  }

  void shutdown() {
    if (primary) step_down("the server is stopping");
    if (lease != 0) ok(etcd.revoke(lease), "revoking the lease");
    election.trust_.revoke();
  }
};

Election::Election(ElectionSettings settings, Node& node)
    : settings_(std::move(settings)),
      timings_(settings_.ttl),
      node_(node),
      trust_(timings_.trust) {}

Election::~Election() { stop(); }

void Election::start() {
  thread_ = std::thread([this] { run(); });
}

void Election::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool Election::lease_trusted() const {
  return primary_.load(std::memory_order_acquire) && trust_.trusted();
}

void Election::run() {
  Loop loop(*this);
  log().info("Joining group {} as {} through etcd", settings_.group,
             host_port_text(settings_.advertise));
  while (!loop.stopping()) loop.step();
  loop.shutdown();
}

}  // namespace kord::cluster
