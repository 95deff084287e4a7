#pragma once
// Election: this server's part in electing its group's primary through etcd (keys and values
// in records.h). It runs on a thread of its own, off the queries' path, and acts on the server
// only through the Node interface (node.h).
//
// What it does, in a loop woken at least every RENEW period (ttl / 3, or at once by a change of
// the leader key it watches):
// - keeps a lease of its own (granted again if it expires) and renews it every RENEW period;
//   this node's entry (nodes/<advertise>, with its applied position) is put with it;
// - with no leader key, campaigns when eligible: with syncreplicas >= 1 its applied position
//   must be at least the confirmed position the last primary published. Candidates rank
//   themselves by applied position (ties: the smaller advertise address first) and the one of
//   rank k waits k steps before trying, so that the most advanced eligible one wins; the try is
//   one transaction that creates the leader key (only if absent) bound to the lease and bumps
//   the term counter (only if unchanged since read). Winning calls become_primary(new term);
// - with another node's leader key, calls follow(its replication address, its term) whenever
//   the leader changes; a leader record naming this node's own address but another lease (a
//   previous run of this server) is waited out, never followed;
// - as primary, publishes its confirmed position when it changed (with syncreplicas >= 1),
//   and steps down (stop_accepting_writes) as soon as lease_trusted() turns false or etcd says
//   the lease or the leader key is gone.
// - a planned switch (`kord switchover`, handoff.h): as primary it watches the switchover key
//   between renewals and hands the leader key to the named member; as that member it reports
//   when it holds the primary's last record, and takes the term it was handed without
//   campaigning.
// stop() gives the lease back (revoke), so that the group need not wait a ttl for a successor.
//
// etcd unreachable: each failed call is logged under kord::cluster and counted; the loop goes
// on and nothing crashes. Nothing is promoted without etcd, and a primary that cannot renew
// steps down when its trust runs out (lease_trusted, measured from the send time of the last
// successful renewal: see lease_trust.h).
//
// Threads: start() and stop() from one owner thread; lease_trusted() and term() from any.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cluster/lease_trust.h"
#include "cluster/node.h"
#include "config/host_addr.h"

namespace kord::cluster {

struct ElectionSettings {
  std::vector<config::HostPort> etcd;
  std::string group;
  config::HostPort advertise;    // this node's client address
  config::HostPort replication;  // this node's replication listener
  std::chrono::seconds ttl{5};
  std::uint64_t syncreplicas = 0;
};

// The periods the election uses, all derived from the ttl.
struct ElectionTimings {
  explicit ElectionTimings(std::chrono::seconds ttl);
  std::chrono::milliseconds renew;       // between renewals: ttl / 3
  std::chrono::milliseconds trust;       // a renewal is trusted this long after it was sent
  std::chrono::milliseconds call_limit;  // bound of each etcd call
  std::chrono::milliseconds rank_step;   // the wait per rank of a candidate
};

class Election {
 public:
  Election(ElectionSettings settings, Node& node);
  ~Election();  // stops, as stop() does
  Election(const Election&) = delete;
  Election& operator=(const Election&) = delete;

  // Where the write path learns until when this node may acknowledge writes: called from the
  // election's thread with the end of the lease's trust while this node is primary (at the
  // win, before the node takes writes, and at each renewal), and with the clock's epoch
  // (nothing trusted) when it steps down, before the node is told to stop accepting writes.
  // Set before start(); none by default.
  using TrustSink = std::function<void(LeaseTrust::Clock::time_point until)>;
  void publish_trust_to(TrustSink sink) { sink_ = std::move(sink); }

  void start();
  // Ends the loop and joins it; a primary first stops accepting writes, then revokes its lease.
  void stop();

  // True while this node may act as primary: it won a term and its lease is trusted. The write
  // path calls this before it acknowledges a write, so that a primary that was paused, or cut
  // off from etcd, answers nothing as primary once its lease may have expired.
  bool lease_trusted() const;
  // The last term this node saw (won or followed); 0 before any.
  std::uint64_t term() const { return term_.load(std::memory_order_relaxed); }

  struct Loop;  // the thread's state (election.cpp)

 private:
  void run();

  ElectionSettings settings_;
  ElectionTimings timings_;
  Node& node_;
  LeaseTrust trust_;
  TrustSink sink_;  // constant once started
  std::atomic<bool> primary_{false};
  std::atomic<std::uint64_t> term_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace kord::cluster
