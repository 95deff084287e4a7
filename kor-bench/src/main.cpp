// kor-bench: the command line, then the benchmark or the testkey subcommand.

#include <oneapi/tbb/global_control.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "benchtool.h"
#include "interrupt.h"
#include "settings.h"
#include "testkey.h"

#ifndef KORBENCH_ISSUES_URL
#error "KORBENCH_ISSUES_URL must be set by the build"
#endif

namespace {

// Flushes standard output first, so that text already printed comes before the error when both
// streams share a destination. The returned 1 becomes the exit code.
int report_error(std::string_view message) {
  std::fflush(stdout);
  // A string_view need not end in a null byte, so its length is passed along, as the int that %.*s
  // requires.
  std::fprintf(stderr, "ERROR: %.*s\n", static_cast<int>(message.size()), message.data());
  return 1;
}

// The parser only fills raw, validate turns that into settings or an error message, and only then
// is one of the two modes run. Options are bound by reference, so raw and count must live until
// parsing is over.
int run(int argc, char** argv) {
  korbench::RawArgs raw;
  CLI::App app(
      "The Korvane benchmark tool can be used to benchmark Korvane installations.\n"
      "If you find any issues, then report one here: " KORBENCH_ISSUES_URL,
      "Korvane Benchmark Tool");
  // -h belongs to --host, so help is only --help; set before the subcommand is added so the
  // subcommand inherits the same flag.
  app.set_help_flag("--help", "Print help information");
  app.set_version_flag("-V,--version", "0.6.0", "Print version information");
  // capture_default_str puts the member's present value into the help text, so the defaults shown
  // are those raw starts with.
  app.add_option("-c,--connections", raw.connections, "Sets the number of simultaneous clients")
      ->type_name("<count>")
      ->capture_default_str();
  app.add_option("-q,--queries", raw.queries, "Sets the number of queries to run")
      ->type_name("<number>")
      ->capture_default_str();
  app.add_option("-s,--kvsize", raw.size, "Sets the size of the key/value pairs")
      ->type_name("<bytes>")
      ->capture_default_str();
  app.add_flag("--json", raw.json, "Sets output type to JSON");
  app.add_flag("--latency", raw.latency,
               "Also reports each phase's latency percentiles in microseconds");
  app.add_option("-h,--host", raw.host, "Sets the remote host to connect to")
      ->type_name("<host>")
      ->capture_default_str();
  app.add_option("-p,--port", raw.port, "Sets the remote port to connect to")
      ->type_name("<port>")
      ->capture_default_str();

  // Kept apart from raw so that testkey_count is set only when the subcommand was given; its
  // presence later selects the mode.
  std::string count;
  CLI::App* testkey = app.add_subcommand("testkey", "This can be used to create 'mock' keys");
  testkey->add_option("-c,--count", count, "Sets the number of keys to create")
      ->type_name("<NUMBEROFKEYS>")
      ->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version arrive here as exceptions too. exit prints the fitting text and returns
    // 0 for them; the library's various error codes are all reduced to 1.
    int code = app.exit(e);
    return code == 0 ? 0 : 1;
  }
  if (testkey->parsed()) raw.testkey_count = count;

  auto settings = korbench::validate(raw);
  if (!settings) return report_error(settings.error());
  if (settings->testkey_count) return korbench::run_testkey(*settings, *settings->testkey_count);
  return korbench::run_benchmark(*settings);
}

int run_reporting(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    return report_error("Not enough memory for the requested keys and packets");
  } catch (const std::exception& e) {
    return report_error(e.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread holds them back for the watcher.
  korbench::RunControl::block_interrupts();
  korbench::RunControl::instance().start();
  // A worker whose server went away must see EPIPE, not die of the signal.
  std::signal(SIGPIPE, SIG_IGN);
  // The parallel-iterator pool's threads would otherwise still be running while the process
  // exits, and end while libtbb's exit-time teardown reads what they free; wait for them.
  oneapi::tbb::task_scheduler_handle iter_threads{oneapi::tbb::attach{}};
  const int code = run_reporting(argc, argv);
  oneapi::tbb::finalize(iter_threads, std::nothrow);
  korbench::RunControl::instance().stop();
  return code;
}
