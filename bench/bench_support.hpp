// The measuring every benchmark does: sizes from the environment, wall time, peak memory,
// standard tools run to the end, and giving up with a message. A benchmark is a plain
// program; what it measures is its own business.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace baydock::bench {

// A size from the environment variable `name`, or `fallback` when it is unset or empty.
size_t env_size(const char* name, size_t fallback);

// Ends the program with "{program}: {what}" on standard error, after running the hook
// set by on_exit_cleanup (a benchmark's folder of gigabytes goes with it).
[[noreturn]] void die(const std::string& what);
void must(bool ok, const std::string& what);
void on_exit_cleanup(std::function<void()> cleanup);

// Wall time of one run of `work`, and the best of `runs` runs.
double seconds(const std::function<void()>& work);
double best_seconds(int runs, const std::function<void()>& work);

// Peak resident memory (VmHWM) in KiB of this process, or of `pid`; -1 when unknown.
// reset_peak_memory starts this process's count anew.
void reset_peak_memory();
long peak_memory_kib(pid_t pid = 0);

// Runs a standard tool to its end, its standard output discarded; dies when it fails.
void run_tool(const std::vector<std::string>& argv);

}  // namespace baydock::bench
