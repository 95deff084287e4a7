#pragma once
// Test helper: runs a function on a new thread whose CPU affinity is the first `n` processors
// of the calling thread's mask, so the caller's own mask stays as it was.

#include <pthread.h>
#include <sched.h>

#include <thread>
#include <utility>
#include <vector>

namespace kord::coredb::test_support {

// The processors in the calling thread's mask, in ascending order.
inline std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  }
  return cpus;
}

// Runs fn() on a thread pinned to the first n allowed processors; false when the pinning
// failed (fn did not run).
template <typename Fn>
bool run_pinned(std::size_t n, Fn&& fn) {
  const auto cpus = allowed_cpus();
  if (n == 0 || n > cpus.size()) return false;
  bool ran = false;
  std::thread t([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (std::size_t i = 0; i < n; ++i) CPU_SET(cpus[i], &set);
    if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0) return;
    std::forward<Fn>(fn)();
    ran = true;
  });
  t.join();
  return ran;
}

}  // namespace kord::coredb::test_support
