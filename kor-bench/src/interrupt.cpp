#include "interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace korbench {
namespace {

sigset_t interrupt_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

std::string pattern(const RunFigures& f) {
  return "keys of " + std::to_string(f.key_size) + " random letters and digits";
}

[[noreturn]] void exit_with(const std::string& message, int sig) {
  std::fflush(stdout);
  const std::string line = message + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  ::_exit(128 + sig);
}

}  // namespace

InterruptAction decide(Stage stage, const RunFigures& f) {
  if (f.already_interrupted) {
    const std::size_t left = stage == Stage::Set || stage == Stage::Fill ? f.planned : f.written;
    return {true, "Interrupted again: up to " + std::to_string(left) + " " + pattern(f) +
                      " may be left on " + f.address};
  }
  switch (stage) {
    case Stage::Setup:
      return {true, "Interrupted before the benchmark wrote any key"};
    case Stage::Sanity:
      return {true,
              "Interrupted during the sanity test: its one test key (65536 random letters and "
              "digits) may be left on " +
                  f.address};
    case Stage::Set:
    case Stage::Get:
      return {false, "Interrupted: removing the keys written so far..."};
    case Stage::Del:
      return {false, "Interrupted: finishing the removal of the benchmark's keys..."};
    case Stage::Fill:
      return {false, "Interrupted: no more mock keys are sent..."};
  }
  return {true, "Interrupted"};
}

RunControl& RunControl::instance() {
  static RunControl control;
  return control;
}

void RunControl::block_interrupts() {
  const sigset_t set = interrupt_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void RunControl::start() {
  if (!watcher_) watcher_.emplace([this] { watch(); });
}

void RunControl::describe(std::string address, std::size_t key_size, std::size_t planned) {
  std::lock_guard lock(mu_);
  figures_.address = std::move(address);
  figures_.key_size = key_size;
  figures_.planned = planned;
}

void RunControl::stop() {
  stopping_.store(true);
  if (watcher_ && watcher_->joinable()) watcher_->join();
  watcher_.reset();
}

void RunControl::enter(Stage stage) {
  std::lock_guard lock(mu_);
  stage_ = stage;
  // The DEL phase removes every key, also after an interruption; the others skip once
  // interrupted.
  skipping_.store(stage != Stage::Del && signal_.load() != 0, std::memory_order_relaxed);
}

void RunControl::add_round_trips(std::size_t count) {
  std::lock_guard lock(mu_);
  if (stage_ == Stage::Set || stage_ == Stage::Fill) figures_.written += count;
}

std::string RunControl::end_message() const {
  std::lock_guard lock(mu_);
  if (stage_ == Stage::Fill) {
    return "Interrupted: created " + std::to_string(figures_.written) + " of " +
           std::to_string(figures_.planned) + " mock keys (" + pattern(figures_) + ") on " +
           figures_.address + "; they stay";
  }
  return "Interrupted: removed the " + std::to_string(figures_.written) +
         " keys the benchmark had written to " + figures_.address;
}

void RunControl::watch() {
  const sigset_t set = interrupt_signals();
  const timespec wait{0, 100'000'000};
  while (!stopping_.load()) {
    const int sig = sigtimedwait(&set, nullptr, &wait);
    if (sig > 0) handle(sig);
  }
}

void RunControl::handle(int sig) {
  std::lock_guard lock(mu_);
  RunFigures figures = figures_;
  figures.already_interrupted = signal_.load() != 0;
  const InterruptAction action = decide(stage_, figures);
  if (action.exit_now) exit_with(action.message, sig);  // the lock is never released: no race
  signal_.store(sig);
  if (stage_ != Stage::Del) skipping_.store(true, std::memory_order_relaxed);
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", action.message.c_str());
}

}  // namespace korbench
