#pragma once
// Runtime: the server's asynchronous runtime.
//
//  - one io_context per worker thread (one worker per CPU unless told otherwise), each run by
//    exactly one thread, so everything posted to one worker runs in sequence on that thread
//    and needs no strand; TLS connections and services are spread over the workers
//    round-robin, plain connections are placed (and moved) by the load board unless it is
//    turned off (then they go round-robin too and stay where they are);
//  - a main io_context, run by the thread that calls `run_main` (the start-up thread): the
//    accept loops and the signal wait live there;
//  - a pool of threads for blocking work (table flushes), see `blocking_pool`.
//  Every worker and pool thread is named "server".
//
// Lifetime: `shutdown` stops and joins every thread and then destroys the workers' contexts,
// which destroys every task still suspended on them (and so every database handle clone they
// hold); the main context stays until the Runtime is destroyed. Objects that such tasks release
// while they are destroyed must be kept alive by shared ownership.
//
// Thread-safety: next_worker and the accessors may be used from any thread; shutdown from
// the owning thread only, after run_main has returned.

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "dbnet/asio.h"
#include "dbnet/load_board.h"

namespace kord::dbnet {

class Runtime {
 public:
  // workers == 0: one per CPU (at least one). `policy` tunes where plain connections go.
  explicit Runtime(std::size_t workers = 0, std::size_t blocking_threads = 4,
                   LoadBoard::Policy policy = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& main_context() { return main_; }
  // The worker that gets the next connection or service task.
  asio::any_io_executor next_worker();
  std::size_t worker_count() const { return workers_.size(); }
  asio::any_io_executor worker(std::size_t index) {
    return workers_[index]->context.get_executor();
  }
  LoadBoard& load_board() { return board_; }
  // Whether plain connections are placed and moved by the load board (on unless turned off).
  // Set from the start-up thread before the listeners start.
  bool load_board_used() const { return board_used_; }
  void use_load_board(bool used) { board_used_ = used; }
  // The index of the worker that gets the next connection or service task.
  std::size_t next_worker_index();
  asio::thread_pool& blocking_pool() { return *blocking_; }

  // Runs the main context on the calling thread until it has no more work.
  void run_main() { main_.run(); }

  // Stops, joins and destroys the workers and the blocking pool. Idempotent.
  void shutdown();

 private:
  struct Worker {
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  };

  asio::io_context main_{1};
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
  std::unique_ptr<asio::thread_pool> blocking_;
  std::vector<std::thread> blocking_threads_;
  std::atomic<std::size_t> next_{0};
  LoadBoard board_;
  bool board_used_ = true;
  bool down_ = false;
};

}  // namespace kord::dbnet
