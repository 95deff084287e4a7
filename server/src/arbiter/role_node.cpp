/*
 * Hands the election's commands to the replication role controller; a refused role change is only
 * logged here, so callers must query the role afterwards.
 */
#include "arbiter/role_node.h"

#include "logging/log.h"

namespace kord::arbiter {
namespace {

spdlog::logger& log() {
  static spdlog::logger& logger = logging::get("kord::cluster");
  return logger;
}

}  // namespace

void RoleNode::become_primary(std::uint64_t term) {
  if (auto done = role_.become_primary(term); !done) {
    log().error("Could not become the primary in term {}: {}", term, done.error());
  }
}

void RoleNode::follow(const config::HostPort& primary, std::uint64_t term) {
  if (auto done = role_.follow(primary, term); !done) {
    log().error("Could not follow the primary in term {}: {}", term, done.error());
  }
}

void RoleNode::stop_accepting_writes() { role_.stop_accepting_writes(); }

cluster::Position RoleNode::position() const {
  const std::uint64_t applied = role_.position().applied;
  // Zero publishes nothing: the election puts a confirmed position only when it is above the last
  // one put.
  return {applied, role_.is_primary() ? role_.confirmed_sequence() : 0};
}

}  // namespace kord::arbiter
