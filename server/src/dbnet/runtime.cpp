#include "dbnet/runtime.h"

#include <pthread.h>

#include <optional>

#include "coredb/processors.h"
#include "dbnet/settle_wait.h"

namespace kord::dbnet {
namespace {

void name_this_thread() { pthread_setname_np(pthread_self(), "server"); }

// How long a worker polls for work before it blocks, while connections of it that hold a single
// answer wait for the write log's sync. A thread that blocks is woken 50 to 100 microseconds
// after it is signalled on this kind of machine (its CPU has gone idle by then), which such a
// client, waiting for that one answer, paid on every write. A sync takes a few hundred
// microseconds, so a worker that polls this long stays awake through most of them. Pipelining
// clients' workers do not poll: their wake-ups are spread over many answers, and cores that
// poll for longer (after the wake too, or on every worker) made the syncs slower here.
constexpr std::int64_t LOG_WAIT_POLL_NS = 200'000;

// Polls `context` while single answers of this worker wait for the write log, for at most
// LOG_WAIT_POLL_NS from `now`. When a handler ran, returns the time it began (the polling
// before it counts as waiting); nothing when it stopped polling without running one.
std::optional<std::int64_t> poll_while_log_waits(asio::io_context& context, std::int64_t now) {
  const std::int64_t until = now + LOG_WAIT_POLL_NS;
  while (single_answers_wait_here() && now < until) {
    if (context.poll_one() != 0) return now;
    now = monotonic_ns();
  }
  return std::nullopt;
}

// Runs `context` like run(), marking the waits for events for the load board: ready handlers
// are run without waiting, and only when there are none does the thread block (after polling
// while single answers wait for the write log).
void run_measuring_waits(asio::io_context& context) {
  for (;;) {
    context.poll();
    const std::int64_t idle_from = monotonic_ns();
    note_wait_begin(idle_from);
    if (auto polled = poll_while_log_waits(context, idle_from)) {
      note_wait_end(*polled);
      continue;
    }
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
