// Programs under test run as child processes: to their end, or started and left running
// for a stop that comes while they work, with every wait bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/process.hpp"

namespace baydock::test {

using Names = std::vector<std::string>;

struct Outcome {
    common::ExitStatus status;
    std::string out;
    std::string err;

    // The exit code, or -1 for a program ended by a signal.
    int code() const { return status.exited ? status.code : -1; }
    // The lines of standard error, without their line feeds.
    Names err_lines() const;
};

// Runs `argv` to its end with `env` on top of ours; `prefix` is put in front (a shell that
// narrows descriptors, strace). Throws when it cannot be started.
Outcome run_child(const Names& argv, const std::map<std::string, std::string>& env, const Names& prefix = {});

// The program started and left running.
class RunningProgram {
public:
    RunningProgram(const Names& argv, const std::map<std::string, std::string>& env);
    // One still running is killed.
    ~RunningProgram();
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    pid_t pid() const { return pid_; }
    void send(int signal) const;

    // Its end, within `limit`; one that does not come is killed and throws.
    Outcome finish(std::chrono::seconds limit);

private:
    pid_t pid_ = -1;
    std::unique_ptr<common::ChildProcess> child_;
    std::future<Result<common::ProcessOutput>> waiter_;
};

// Whether a process still runs (a zombie that nobody reaped yet has ended).
bool process_alive(pid_t pid);

// The processes `pid` started that still run (its children, as /proc lists them).
std::vector<pid_t> children_of(pid_t pid);

// sha256sum's digest of the file; throws when it fails.
std::string sha256sum(const std::filesystem::path& path);

// `sha256sum -c --strict` in `dir`: empty when every line checks out, else what it said.
std::string checksum_failures(const std::filesystem::path& dir);

}  // namespace baydock::test
