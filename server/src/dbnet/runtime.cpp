#include "dbnet/runtime.h"

#include <pthread.h>

#include "coredb/processors.h"

namespace kord::dbnet {
namespace {

void name_this_thread() { pthread_setname_np(pthread_self(), "server"); }

// Runs `context` like run(), marking the waits for events for the load board: ready handlers
// are run without waiting, and only when there are none does the thread block.
void run_measuring_waits(asio::io_context& context) {
  for (;;) {
    context.poll();
    note_wait_begin(monotonic_ns());
    const auto ran = context.run_one();
    note_wait_end(monotonic_ns());
    if (ran == 0) return;  // stopped, or out of work
  }
}

std::size_t worker_threads(std::size_t asked) {
  return asked == 0 ? coredb::available_processors() : asked;
}

}  // namespace

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads, LoadBoard::Policy policy)
    : board_(worker_threads(workers), policy) {
  workers = board_.workers();
  if (blocking_threads == 0) blocking_threads = 1;
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) workers_.push_back(std::make_unique<Worker>());
  for (auto& worker : workers_) {
    threads_.emplace_back([context = &worker->context] {
      name_this_thread();
      run_measuring_waits(*context);
    });
  }
  // A pool without threads of its own, joined by named threads (its own would be unnamed).
  blocking_ = std::make_unique<asio::thread_pool>(0);
  for (std::size_t i = 0; i < blocking_threads; ++i) {
    blocking_threads_.emplace_back([pool = blocking_.get()] {
      name_this_thread();
      pool->attach();
    });
  }
}

Runtime::~Runtime() { shutdown(); }

asio::any_io_executor Runtime::next_worker() { return worker(next_worker_index()); }

std::size_t Runtime::next_worker_index() {
  return next_.fetch_add(1, std::memory_order_relaxed) % workers_.size();
}

void Runtime::shutdown() {
  if (down_) return;
  down_ = true;
  for (auto& worker : workers_) worker->context.stop();
  blocking_->stop();
  for (auto& t : threads_) t.join();
  for (auto& t : blocking_threads_) t.join();
  threads_.clear();
  blocking_threads_.clear();
  // Destroying a context destroys the tasks suspended on it; a stopped one would keep them.
  // The pool goes first: a job still queued there owns the suspended task that awaits it,
  // whose objects belong to a worker's context.
  blocking_.reset();
  workers_.clear();
}

}  // namespace kord::dbnet
