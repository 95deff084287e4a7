#pragma once
// FakeNode: a Node for tests that records what the election told it and reports a position
// the test sets. Thread-safe like the real one.

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "cluster/node.h"

namespace kord::cluster::testing {

class FakeNode final : public Node {
 public:
  enum class Role { None, Primary, Replica };

  void become_primary(std::uint64_t term) override {
    std::lock_guard lock(mu_);
    tries_.push_back(term);
    if (refuses_primary_) return;  // as a replica whose full copy is not whole
    role_ = Role::Primary;
    accepting_ = true;
    terms_.push_back(term);
  }
  void follow(const config::HostPort& primary, std::uint64_t term) override {
    std::function<void(const config::HostPort&, std::uint64_t)> hook;
    {
      std::lock_guard lock(mu_);
      hook = on_follow_;
    }
    if (hook) hook(primary, term);
    std::lock_guard lock(mu_);
    role_ = Role::Replica;
    accepting_ = false;
    paused_ = false;
    following_ = primary;
    followed_term_ = term;
    ++follows_;
  }
  void stop_accepting_writes() override {
    std::lock_guard lock(mu_);
    accepting_ = false;
    ++stops_;
  }
  bool pause_writes() override {
    std::lock_guard lock(mu_);
    if (role_ != Role::Primary || !accepting_ || paused_) return false;
    paused_ = true;
    ++pauses_;
    return true;
  }
  void resume_writes() override {
    std::lock_guard lock(mu_);
    paused_ = false;
  }
  bool paused() const {
    std::lock_guard lock(mu_);
    return paused_;
  }
  int pauses() const {
    std::lock_guard lock(mu_);
    return pauses_;
  }
  // Whether replica_ready() holds for a replica (as one whose full copy is not in yet).
  void set_replica_ready(bool ready) {
    std::lock_guard lock(mu_);
    ready_ = ready;
  }
  Position position() const override {
    std::lock_guard lock(mu_);
    return position_;
  }
  bool serving_reads() const override { return true; }
  bool is_primary() const override {
    std::lock_guard lock(mu_);
    return role_ == Role::Primary && accepting_;
  }
  bool replica_ready() const override {
    std::lock_guard lock(mu_);
    return role_ == Role::Replica && ready_;
  }

  // Called at each follow(), before it takes effect, on the election's thread.
  void on_follow(std::function<void(const config::HostPort&, std::uint64_t)> hook) {
    std::lock_guard lock(mu_);
    on_follow_ = std::move(hook);
  }
  // From now on become_primary changes nothing (the terms are still noted in terms_tried).
  void set_refuses_primary(bool refuses) {
    std::lock_guard lock(mu_);
    refuses_primary_ = refuses;
  }
  std::vector<std::uint64_t> terms_tried() const {
    std::lock_guard lock(mu_);
    return tries_;
  }
  void set_position(Position p) {
    std::lock_guard lock(mu_);
    position_ = p;
  }
  Role role() const {
    std::lock_guard lock(mu_);
    return role_;
  }
  std::vector<std::uint64_t> terms_won() const {
    std::lock_guard lock(mu_);
    return terms_;
  }
  std::optional<config::HostPort> following() const {
    std::lock_guard lock(mu_);
    return following_;
  }
  std::uint64_t followed_term() const {
    std::lock_guard lock(mu_);
    return followed_term_;
  }
  int stops() const {
    std::lock_guard lock(mu_);
    return stops_;
  }
  int follows() const {
    std::lock_guard lock(mu_);
    return follows_;
  }

 private:
  mutable std::mutex mu_;
  Role role_ = Role::None;                  // guarded by mu_
  bool accepting_ = false;                  // guarded by mu_
  Position position_;                       // guarded by mu_
  std::vector<std::uint64_t> terms_;        // guarded by mu_
  std::vector<std::uint64_t> tries_;        // guarded by mu_
  bool refuses_primary_ = false;            // guarded by mu_
  std::optional<config::HostPort> following_;  // guarded by mu_
  std::uint64_t followed_term_ = 0;         // guarded by mu_
  int stops_ = 0;                           // guarded by mu_
  int follows_ = 0;                         // guarded by mu_
  bool paused_ = false;                     // guarded by mu_
  int pauses_ = 0;                          // guarded by mu_
  bool ready_ = true;                       // guarded by mu_
  std::function<void(const config::HostPort&, std::uint64_t)> on_follow_;  // guarded by mu_
};

}  // namespace kord::cluster::testing
