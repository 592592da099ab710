// The benchmarks' shared measuring helpers; see bench_support.hpp.
#include "bench_support.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "common/process.hpp"

namespace baydock::bench {
namespace {

// The single cleanup hook, a function-local static so it exists on first use; on_exit_cleanup
// replaces it and die is the only caller that runs it.
std::function<void()>& cleanup_hook() {
    static std::function<void()> hook;
    return hook;
}

}  // namespace

// Parsed in base 10 with no end check, so "12abc" gives 12 and a value with no digits gives 0, not
// the fallback.
size_t env_size(const char* name, size_t fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::strtoull(value, nullptr, 10) : fallback;
}

void on_exit_cleanup(std::function<void()> cleanup) { cleanup_hook() = std::move(cleanup); }

void die(const std::string& what) {
    fmt::print(stderr, "{}: {}\n", program_invocation_short_name, what);
    // The hook runs only when one was set, and before std::exit, so a benchmark's folder is gone
    // before the process ends.
    if (cleanup_hook()) cleanup_hook()();
    std::exit(1);
}

void must(bool ok, const std::string& what) {
    if (!ok) die(what);
}

double seconds(const std::function<void()>& work) {
    auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double best_seconds(int runs, const std::function<void()>& work) {
    double best = std::numeric_limits<double>::max();
    for (int i = 0; i < runs; ++i) best = std::min(best, seconds(work));
    return best;
}

// Writing "5" to clear_refs makes Linux reset this process's VmHWM to its current resident size.
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

long peak_memory_kib(pid_t pid) {
    // A pid of 0 means this process; a process that is gone leaves the stream unopened and the
    // result -1.
    std::ifstream status(pid == 0 ? std::string("/proc/self/status") : fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return -1;
}

void run_tool(const std::vector<std::string>& argv) {
    auto out = common::run_process({.argv = argv, .stdout_mode = common::OutputMode::discard});
    // An error here means the tool never started; a started tool that exits badly dies below with
    // its standard error.
    if (!out) die(fmt::format("{} did not start: {}", argv[0], out.error()));
    if (!out->status.success())
        die(fmt::format("{} failed with {}: {}", argv[0], out->status.text(), out->stderr_bytes));
}

}  // namespace baydock::bench
