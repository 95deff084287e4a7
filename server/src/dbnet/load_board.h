#pragma once
// LoadBoard: how busy each runtime worker is, and which worker a plain connection lives on.
//
// Design note.
//
// Why: a worker that holds only a few light connections runs out of ready sockets after every
// request, sleeps, and is woken again for the next one; at one request in flight those
// wake-ups cost more than the requests. Packing light connections onto a few workers keeps
// those workers awake, while heavy connections still need all of them.
//
// What it measures: "busy" is the share of wall-clock time a worker's thread spent outside its
// waits for events over its last window (about `window_ns`), which the worker measures itself
// at its connections' request boundaries. (Its CPU time would not do: on a virtual machine
// whose host is short of cores, a worker that never waits can show well under a full CPU.) A
// worker that has published nothing for two windows is counted as idle, unless it holds
// connections it was not just given. When a window ends it also adds up the loads of all
// workers.
//
// When it moves a connection: a new plain connection goes to the lowest-numbered worker with
// room. Room counts the connections a worker was just given as well as its measured load: each
// newcomer weighs `newcomer` until a window that began after it came has measured it, so that
// a burst of connections arriving while the workers are idle (all measuring nothing) is dealt
// out over them instead of landing on the first. At a request boundary (everything answered
// and written out) a connection on a busy worker moves to one with room. A connection on a
// nearly idle worker moves to a lower-numbered one that has plenty of room, but only while the
// workers' loads, added up when the worker's last window ended, stay at least `spare` (one and
// a half CPUs) below the number of workers: packing saves wake-ups only while the workers leave
// CPUs idle, and when they need nearly all of them a few packed workers get less than all of
// them. The machine-wide count of runnable threads would not do: a load generator on the same
// machine keeps it high however light the workers are, and packing would never happen. A
// packed worker that turns busy hands connections on again, so a wrong guess costs little.
// Nor is a worker's connection gathered before a window has measured its newcomers, whose
// pipelining is not known yet. Pipelining connections have marks of their own
// (see Policy), are handed on only by a worker that holds more than an even share of all
// connections, and are not gathered. The marks leave a gap between a full worker and one that
// takes connections back, so that a connection does not go to and fro. The plain listener
// carries the moves out.
//
// The figures are estimates, read and adjusted without locks; a move adds the connection's
// share of its worker's load to the target at once, so that several moves in one window do not
// all pick the same target. TLS connections are not placed or moved. With the board turned off
// (Runtime::use_load_board), plain connections go to the workers in turn and stay there.
//
// Thread-safety: place() and left() from any thread; boundary(w, ...) from worker w's thread
// only (it owns w's window).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace kord::dbnet {

class LoadBoard {
 public:
  struct Policy {
    std::int64_t window_ns = 2'000'000;
    // In thousandths of a CPU: a worker at or above `busy` gives connections away, a worker
    // takes one while its load stays below `room` with it. A worker below `idle` gives its
    // connections to a lower-numbered worker that stays below `gather` with them (when
    // `needs_spare_cpu`, only while the loads of all workers together stay at least `spare`
    // below the number of workers).
    std::uint32_t busy = 900;
    std::uint32_t room = 750;
    std::uint32_t idle = 400;
    std::uint32_t gather = 600;
    bool needs_spare_cpu = true;
    std::uint32_t spare = 1500;
    // For a pipelining connection (several requests per read), whose waits cost little but
    // whose batches queue behind those of the others on its worker: it leaves a worker at or
    // above `pipelined_busy` that it shares, for a worker below `pipelined_room`, which it
    // then fills up to that mark for the rest of the window.
    std::uint32_t pipelined_busy = 500;
    std::uint32_t pipelined_room = 300;
    // What a connection placed on a worker weighs there until one of the worker's windows has
    // measured it: a worker takes newcomers while its load stays below `room` with them.
    std::uint32_t newcomer = 400;
  };

  explicit LoadBoard(std::size_t workers) : LoadBoard(workers, Policy{}) {}
  LoadBoard(std::size_t workers, Policy policy);

  std::size_t workers() const { return count_; }

  // The worker a new connection should go to, counted there from now on.
  std::size_t place(std::int64_t now_ns);
  // A connection counted on `worker` has ended.
  void left(std::size_t worker);

  // Called at a request boundary of a connection on `worker` (on that worker's thread), with
  // the wall-clock time, a probe of the system (see SystemProbe), read only when a window
  // ends, and whether the connection pipelines. Returns the worker the connection should
  // move to (already counted there), or nothing.
  template <typename Probe>
  std::optional<std::size_t> boundary(std::size_t worker, std::int64_t now_ns, Probe& probe,
                                      bool pipelined = false);

  // The published load of `worker` as others see it at `now_ns` (0 when idle).
  std::uint32_t load(std::size_t worker, std::int64_t now_ns) const;
  // The connections placed on `worker` that none of its windows has measured yet.
  std::uint32_t newcomers(std::size_t worker, std::int64_t now_ns) const;
  std::uint32_t connections(std::size_t worker) const {
    return slots_[worker].connections.load(std::memory_order_relaxed);
  }
  // How many moves the board has ordered so far.
  std::uint64_t moves() const { return moves_.load(std::memory_order_relaxed); }

 private:
  struct alignas(64) Slot {
    std::atomic<std::uint32_t> load{0};
    std::atomic<std::int64_t> stamp{0};  // when `load` was last set
    std::atomic<std::uint32_t> connections{0};
    // Connections ever placed here, how many of them the last closed window measured (those
    // placed before it opened), and when the last was placed.
    std::atomic<std::uint64_t> placed{0};
    std::atomic<std::uint64_t> measured{0};
    std::atomic<std::int64_t> placed_stamp{0};
    // Touched by the worker's own thread only.
    std::uint64_t placed_at_open = 0;
    bool window_open = false;
    std::int64_t window_wall = 0;
    std::int64_t window_busy = 0;
    std::int64_t no_target_until = 0;
    // The sum of all workers' loads when this worker's last window closed; none before.
    std::uint64_t workers_load = UINT64_MAX;
  };

  // True when `slot` has published nothing for two windows.
  bool stale(const Slot& slot, std::int64_t now_ns) const {
    return now_ns - slot.stamp.load(std::memory_order_relaxed) > 2 * policy_.window_ns;
  }
  // True when `slot` is stale and holds no connection but newcomers. A stale worker that holds
  // others has had its thread preempted or its clients fall quiet: its last load still stands,
  // or on a machine short of CPUs a worker that waits for its turn would look idle and draw
  // connections.
  bool idle(const Slot& slot, std::int64_t now_ns) const {
    return stale(slot, now_ns) &&
           slot.connections.load(std::memory_order_relaxed) <= newcomers(slot, now_ns);
  }
  std::uint32_t newcomers(const Slot& slot, std::int64_t now_ns) const;
  // True when `slot` holds more than an even share (rounded up) of all connections.
  bool above_share(const Slot& slot) const {
    const std::uint64_t all = total_.load(std::memory_order_relaxed);
    const std::uint64_t own = slot.connections.load(std::memory_order_relaxed);
    return own * count_ > all + count_ - 1;
  }
  // The load `worker` is counted with when connections are placed or moved there: its
  // published load and what its newcomers weigh.
  std::uint64_t estimate(std::size_t worker, std::int64_t now_ns) const;
  void note_workers_load(Slot& slot, std::int64_t now_ns);
  bool cpu_to_spare(const Slot& slot) const;

  void close_window(Slot& slot, std::int64_t now_ns, std::int64_t busy_ns);
  // Moves one connection from `worker` to the first worker in [first, last) whose load stays
  // below `limit` with it; the target's load grows by the connection's share. With a `claim`,
  // the target need only be below `limit`, and its load grows by the claim or the share,
  // whichever is more.
  std::optional<std::size_t> shed(std::size_t worker, std::int64_t now_ns, std::size_t first,
                                  std::uint32_t limit, std::size_t last = SIZE_MAX,
                                  std::uint32_t claim = 0);

  std::size_t count_;
  Policy policy_;
  std::unique_ptr<Slot[]> slots_;
  std::atomic<std::uint64_t> moves_{0};
  std::atomic<std::uint64_t> total_{0};  // connections counted on all workers
};

// The monotonic clock in nanoseconds.
std::int64_t monotonic_ns();

// The runtime's worker loop marks where its thread waits for events; the thread's busy clock
// is the wall-clock time it has spent outside those waits. A thread that never marks a wait
// counts as always busy.
void note_wait_begin(std::int64_t now_ns);
void note_wait_end(std::int64_t now_ns);
std::int64_t busy_clock_ns(std::int64_t now_ns);

// What a worker's thread learns about the system when a window ends.
struct SystemProbe {
  std::int64_t now_ns;
  // The calling thread's busy clock.
  std::int64_t busy_ns() const { return busy_clock_ns(now_ns); }
};

template <typename Probe>
std::optional<std::size_t> LoadBoard::boundary(std::size_t worker, std::int64_t now_ns,
                                               Probe& probe, bool pipelined) {
  auto& slot = slots_[worker];
  bool window_closed = false;
  if (!slot.window_open) {
    slot.window_open = true;
    slot.window_wall = now_ns;
    slot.window_busy = probe.busy_ns();
    slot.placed_at_open = slot.placed.load(std::memory_order_relaxed);
  } else if (now_ns - slot.window_wall >= policy_.window_ns) {
    close_window(slot, now_ns, probe.busy_ns());
    window_closed = true;
  }
  const auto load = slot.load.load(std::memory_order_relaxed);
  if (load >= (pipelined ? policy_.pipelined_busy : policy_.busy)) {
    if (pipelined) {
      // A worker holding no more than its share of all connections keeps them: moving one only
      // makes another worker hold more, and a move stalls the connection's pipeline for a while.
      if (!above_share(slot)) return std::nullopt;
      return shed(worker, now_ns, 0, policy_.pipelined_room, SIZE_MAX, policy_.pipelined_room);
    }
    return shed(worker, now_ns, 0, policy_.room);
  }
  if (window_closed && policy_.needs_spare_cpu) note_workers_load(slot, now_ns);
  // Pipelining connections are not gathered: they would only be spread out again. Nor are
  // newcomers, whose pipelining is not known yet: a worker with some gathers only once a
  // window has measured them.
  if (!pipelined && load < policy_.idle && worker > 0 && newcomers(slot, now_ns) == 0) {
    if (policy_.needs_spare_cpu && !cpu_to_spare(slot)) return std::nullopt;
    return shed(worker, now_ns, 0, policy_.gather, worker);
  }
  return std::nullopt;
}

}  // namespace kord::dbnet
