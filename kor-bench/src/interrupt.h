#pragma once
// What kor-bench does on SIGINT or SIGTERM: never leave keys behind without saying so.
//
// block_interrupts() runs first in main, before any thread exists, so that every thread holds
// both signals back; one watcher thread then takes them (sigtimedwait). What a signal does
// depends on the stage the run is in:
//   - before any key is written (set-up, the sanity test): the program ends at once with status
//     128 + the signal number, saying so (the sanity test's one key, should it be interrupted
//     between its SET and its DEL, is named);
//   - in the SET or GET phase: the workers skip the packets still queued, and the run goes
//     straight to its DEL phase, which removes every key of the run; then the run ends with
//     "Interrupted: removed the N keys the benchmark had written to HOST:PORT";
//   - in the DEL phase: the deletion goes on to its end, then the same line;
//   - in testkey's fill: the workers skip the packets still queued, and the run ends saying how
//     many keys were made and what they look like (testkey's keys are meant to stay);
//   - a second signal while the first is being handled ends the program at once, saying how
//     many keys may be left and what they look like.
// The workers read one relaxed flag per packet and count their own round trips, which they add
// to the run's totals once, when they end: nothing is shared per packet but a read.
//
// Thread-safety: every member may be called from any thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace korbench {

enum class Stage { Setup, Sanity, Set, Get, Del, Fill };

// What the watcher does with a signal: end the program now with `message`, or let the run
// finish its stage (skipping or deleting) and say `message` at its end.
struct InterruptAction {
  bool exit_now = false;
  std::string message;  // without the final newline
};

struct RunFigures {
  std::string address;   // host:port
  std::size_t key_size;  // characters per key
  std::size_t planned;   // keys the run means to write (queries, or testkey's count)
  std::size_t written;   // round trips of the SET phase or the fill so far
  bool already_interrupted;
};

// The decision, by stage; a pure function so that it can be tested without signals.
InterruptAction decide(Stage stage, const RunFigures& figures);

class RunControl {
 public:
  // The one control of the process, made by main before any thread (see block_interrupts).
  static RunControl& instance();

  // Blocks SIGINT and SIGTERM in the calling thread and every thread made after.
  static void block_interrupts();

  // Starts the watcher (in the Setup stage).
  void start();
  // What the messages name: the server, the length of the keys and how many the run writes.
  void describe(std::string address, std::size_t key_size, std::size_t planned);
  // Stops and joins the watcher (signals stay blocked; the process ends soon after).
  void stop();

  void enter(Stage stage);
  // Read by the workers before each packet.
  bool skipping() const { return skipping_.load(std::memory_order_relaxed); }
  // Added by each worker as it ends: its round trips that were answered.
  void add_round_trips(std::size_t count);

  // The signal number once one has arrived, else 0.
  int interrupted() const { return signal_.load(); }
  // The line the run prints at its end once interrupted, after its stage has finished.
  std::string end_message() const;
  // The exit status for an interrupted run: 128 + the signal number.
  int exit_status() const { return 128 + interrupted(); }

 private:
  RunControl() = default;
  void watch();
  void handle(int sig);

  mutable std::mutex mu_;  // guards stage_, figures_, pending_; held while a signal is decided
  Stage stage_ = Stage::Setup;
  RunFigures figures_{};
  std::string pending_;  // the message for the end of an interrupted run

  std::atomic<bool> skipping_{false};
  std::atomic<int> signal_{0};
  std::atomic<bool> stopping_{false};
  std::optional<std::thread> watcher_;
};

}  // namespace korbench
