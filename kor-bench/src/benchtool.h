#pragma once
// The benchmark run: sanity test, three pools of `connections` connections each (SET, GET and DEL,
// all connected before anything is timed), unique random keys and values, the timed SET and
// GET phases, the untimed DEL phase, and the text or JSON report on standard output (with
// --latency followed by, or in JSON carrying, each timed phase's latency percentiles). While a
// phase runs and standard error is a terminal, a progress line is drawn there.

#include "settings.h"

namespace korbench {

// Prints "Running a sanity test..." and runs it, printing the outcome. False if it failed
// (the failure is on standard error; the program then ends with status 1).
bool announce_sanity_test(const Settings& settings);

// Runs the benchmark and returns the process exit status: 0 after a report, 1 after a failed
// sanity test or when unique keys of this size cannot be made. A failed worker ends the program.
int run_benchmark(const Settings& settings);

}  // namespace korbench
