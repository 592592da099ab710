// Child processes: an argument vector handed straight to the program (never a shell),
// standard input from /dev/null when asked, and the output streams captured, passed
// through or discarded. Captured streams are drained together by one poll loop, so a
// child that fills one pipe while we wait on the other never stalls.
//
// Each child leads a process group of its own, and every signal we send it (a stop, a
// kill) goes to that group: what the child starts in turn (a wrapper script's tool, a
// credential helper holding its pipe) ends with it. Each child also gets SIGKILL when the
// thread that started it ends (PR_SET_PDEATHSIG), so a program killed outright leaves
// none of its tools writing into a folder the next run removes. A child is waited for on
// the thread that started it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/unique_fd.hpp"

namespace baydock::common {

enum class StdinMode { null, inherit };
// to_stderr: the child writes its standard output to our standard error, where a
// tool's chatter cannot mix into what we print on standard output.
enum class OutputMode { capture, inherit, discard, to_stderr };

class StopSignal;

struct ProcessOptions {
    // argv[0] is looked up on PATH unless it contains a "/", as execvp does (a file
    // without "#!" is run by /bin/sh).
    std::vector<std::string> argv;
    StdinMode stdin_mode = StdinMode::null;
    OutputMode stdout_mode = OutputMode::capture;
    OutputMode stderr_mode = OutputMode::capture;
    // Variables to set or override on top of the parent's environment.
    std::map<std::string, std::string> env_overrides;
    // Borrowed, and must outlive the child: triggering it kills the child (SIGKILL).
    StopSignal* stop = nullptr;
};

// Ends children on request: every child started with it that has not been reaped yet is
// killed (SIGKILL, with its process group) when trigger() is called, and one started after that is killed at
// once. For work that is given up while it runs, such as the other pulls of a packing
// whose image failed. Thread-safe; a child is forgotten before its process id is freed,
// so a later process that gets the same id is never hit.
class StopSignal {
public:
    StopSignal() = default;
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    void trigger();
    // The same, leaving the children `grace` to end on SIGTERM before the SIGKILL; returns
    // once every one has been reaped by its owner, or two seconds after the SIGKILL.
    void trigger_gracefully(std::chrono::milliseconds grace);
    bool triggered() const;
    size_t watched() const;

private:
    friend class ChildProcess;
    void watch(pid_t pid);
    void forget(pid_t pid);

    mutable std::mutex mutex_;
    std::condition_variable forgotten_;
    bool triggered_ = false;
    std::vector<pid_t> children_;
};

// How a child ended.
struct ExitStatus {
    bool exited = true;      // false: ended by a signal
    int code = 0;            // exit code, or the signal number
    bool core_dumped = false;

    bool success() const { return exited && code == 0; }
    // "exit status: 1", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
    std::string text() const;
    static ExitStatus from_wait_status(int status);
};

struct ProcessOutput {
    ExitStatus status;
    std::string stdout_bytes;  // empty unless captured (or streamed: wait_streaming)
    std::string stderr_bytes;
};

// Takes a child's standard output chunk by chunk as it arrives. A failure ends the run:
// the child is killed and reaped, and the failure is the run's result.
using OutputConsumer = std::function<Result<void>(std::string_view chunk)>;

// A started child. Waiting is the owner's job; the destructor of an unwaited child
// kills and reaps it so no zombie or orphan outlives its owner.
class ChildProcess {
public:
    // The error is the operating system's text of the failed start or exec (a missing
    // program is "No such file or directory (os error 2)").
    [[nodiscard]] static Result<ChildProcess> spawn(const ProcessOptions& options);
    // The same start with the errno of a failure as a number, for callers that decide by
    // it (ENOENT: no such program on PATH).
    [[nodiscard]] static std::expected<ChildProcess, int> start(const ProcessOptions& options);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    // Signals the child and its process group.
    void kill(int signal);
    // Drains captured streams until both close, then reaps the child.
    [[nodiscard]] Result<ProcessOutput> wait();
    // The same, with the captured standard output handed to `consume` as it arrives
    // (through a pipe of 1 MiB) instead of kept, so a tool's output of any size streams
    // through fixed memory. The error is the wait's or the consumer's own.
    [[nodiscard]] Result<ProcessOutput> wait_streaming(const OutputConsumer& consume);
    // The same with a captured standard error handed to `consume_stderr` as it arrives
    // too (a tool's messages, shown while it runs); either consumer may be empty.
    [[nodiscard]] Result<ProcessOutput> wait_streaming(const OutputConsumer& consume,
                                                       const OutputConsumer& consume_stderr);

private:
    ChildProcess() = default;
    // Closes the streams, then kills and reaps a child not yet waited for.
    void reap();
    // Waits for the end without reaping, lets the stop signal forget the child, reaps.
    [[nodiscard]] Result<int> reap_exited();
    pid_t pid_ = -1;
    UniqueFd stdout_fd_;
    UniqueFd stderr_fd_;
    StopSignal* stop_ = nullptr;
};

// Spawns, drains and waits: the usual way to run a tool to the end.
[[nodiscard]] Result<ProcessOutput> run_process(const ProcessOptions& options);

// Ends every child the program started and has not reaped yet, for a program that is
// being stopped (common/stop.hpp): SIGTERM to each (and its group), then SIGKILL to those still there
// after `grace`; a child started from the first call on is killed at once. Returns once
// every child has been reaped by its owner, or a further two seconds have passed after
// the SIGKILL. Thread-safe; its waits are bounded.
void stop_all_children(std::chrono::milliseconds grace);

// How many children the program started and has not reaped yet.
size_t live_children();

// The conventional upper-case name of a signal ("SIGKILL"), or "" when unknown.
std::string signal_name(int signal);

}  // namespace baydock::common
