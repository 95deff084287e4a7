/*
 * Passes the request on to cluster::run_switchover and turns its result into an exit status: a
 * term gives 0 and a line on stdout, an error gives 1 and its text on stderr.
 */
#include "main/switchover.h"

#include <fmt/format.h>

#include <cstdio>

#include "cluster/records.h"
#include "cluster/switchover_command.h"

namespace kord::main {

int run_switchover_request(const config::SwitchoverRequest& request) {
  auto term = cluster::run_switchover(
      cluster::SwitchoverSettings{request.etcd, request.group, request.to, request.timeout});
  if (!term) {
    fmt::print(stderr, "ERROR: {}\n", term.error());
    return 1;
  }
  fmt::print("{} is the primary of group {} in term {}\n", cluster::host_port_text(request.to),
             request.group, *term);
  return 0;
}

}  // namespace kord::main
