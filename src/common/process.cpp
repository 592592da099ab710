#include "common/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/os_error.hpp"

extern char** environ;

namespace baydock::common {
namespace {

// Pipe ends owned until handed over; both closed on every early return.
struct Pipe {
    UniqueFd read;
    UniqueFd write;
    // 0, or the errno of the failed pipe2.
    int open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
        read.reset(fds[0]);
        write.reset(fds[1]);
        return 0;
    }
};

std::vector<std::string> build_environment(const std::map<std::string, std::string>& overrides) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        std::string name(entry.substr(0, eq));
        if (!overrides.contains(name)) env.emplace_back(entry);
    }
    for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
    return env;
}

// The paths an exec of `program` tries in turn, as execvp does: the name itself when it
// holds a "/", else each folder of PATH (an empty one is the working folder).
std::vector<std::string> exec_candidates(const std::string& program) {
    if (program.find('/') != std::string::npos) return {program};
    const char* path = std::getenv("PATH");
    std::string_view folders = path ? path : "/bin:/usr/bin";
    std::vector<std::string> candidates;
    for (;;) {
        const size_t colon = folders.find(':');
        const std::string_view folder = folders.substr(0, colon);
        candidates.push_back(folder.empty() ? program : fmt::format("{}/{}", folder, program));
        if (colon == std::string_view::npos) break;
        folders.remove_prefix(colon + 1);
    }
    return candidates;
}

// What the child does between fork and exec, all of it made before the fork.
struct ChildSetup {
    bool stdin_null;
    OutputMode stdout_mode;
    OutputMode stderr_mode;
    int stdout_pipe;
    int stderr_pipe;
    int report;
    pid_t parent;
};

// Tells the parent why the exec failed, and ends the child.
[[noreturn]] void report_and_exit(int report, int err) {
    while (::write(report, &err, sizeof err) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// The child's side of the start: system calls only. It leads a process group of its
// own, so that a stop reaches whatever it starts in turn (a wrapper script's tool, a
// credential helper), and it dies with the thread that started it, so that a program
// killed outright leaves none of its tools running. Starts with default signal handling
// (but for the terminal's job-control stops) and an empty mask, whatever the parent
// ignores or blocks (the command-line program ignores SIGPIPE and blocks its stop
// signals).
[[noreturn]] void run_child(const ChildSetup& setup, const std::vector<std::string>& candidates, char** argv,
                            char** shell_argv, char** env) {
    auto give_up = [&](int err) { report_and_exit(setup.report, err); };
    ::setpgid(0, 0);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) give_up(errno);
    // The parent may have ended before the death signal was asked for.
    if (::getppid() != setup.parent) ::_exit(127);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal != SIGKILL && signal != SIGSTOP) (void)::sigaction(signal, &default_action, nullptr);
    }
    // In a group of its own the child is a background job to our terminal: it must not
    // be stopped for writing its messages there (stty tostop) or for reading from it.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    (void)::sigaction(SIGTTOU, &ignore, nullptr);
    (void)::sigaction(SIGTTIN, &ignore, nullptr);
    if (setup.stdin_null) {
        const int null = ::open("/dev/null", O_RDONLY);
        if (null < 0) give_up(errno);
        if (null != 0 && (::dup2(null, 0) < 0 || ::close(null) != 0)) give_up(errno);
    }
    auto route = [&](OutputMode mode, int target, int pipe) {
        switch (mode) {
            case OutputMode::inherit: return;
            case OutputMode::to_stderr:
                if (target != 2 && ::dup2(2, target) < 0) give_up(errno);
                return;
            case OutputMode::discard: {
                const int null = ::open("/dev/null", O_WRONLY);
                if (null < 0) give_up(errno);
                if (null != target && (::dup2(null, target) < 0 || ::close(null) != 0)) give_up(errno);
                return;
            }
            case OutputMode::capture:
                if (::dup2(pipe, target) < 0) give_up(errno);
                return;
        }
    };
    route(setup.stdout_mode, 1, setup.stdout_pipe);
    route(setup.stderr_mode, 2, setup.stderr_pipe);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    int failure = ENOENT;
    bool denied = false;
    for (const std::string& candidate : candidates) {
        ::execve(candidate.c_str(), argv, env);
        if (errno == ENOEXEC) {
            shell_argv[1] = const_cast<char*>(candidate.c_str());
            ::execve("/bin/sh", shell_argv, env);
        }
        failure = errno;
        if (failure == EACCES) {
            denied = true;
        } else if (failure != ENOENT && failure != ENOTDIR && failure != ESTALE && failure != ENODEV &&
                   failure != ETIMEDOUT) {
            break;
        }
    }
    report_and_exit(setup.report, denied && (failure == ENOENT || failure == ENOTDIR) ? EACCES : failure);
}

// Signals a child and the process group it leads; the child alone should it have no
// group of its own.
void signal_group(pid_t pid, int signal) {
    if (::kill(-pid, signal) != 0 && errno == ESRCH) ::kill(pid, signal);
}

// Every child the program started and has not reaped yet, so that a program being
// stopped can end them all: nothing it started outlives it.
StopSignal& every_child() {
    static StopSignal all;
    return all;
}

}  // namespace

void stop_all_children(std::chrono::milliseconds grace) { every_child().trigger_gracefully(grace); }

size_t live_children() { return every_child().watched(); }

std::string signal_name(int signal) {
    switch (signal) {
        case SIGHUP: return "SIGHUP";
        case SIGINT: return "SIGINT";
        case SIGQUIT: return "SIGQUIT";
        case SIGILL: return "SIGILL";
        case SIGTRAP: return "SIGTRAP";
        case SIGABRT: return "SIGABRT";
        case SIGBUS: return "SIGBUS";
        case SIGFPE: return "SIGFPE";
        case SIGKILL: return "SIGKILL";
        case SIGUSR1: return "SIGUSR1";
        case SIGSEGV: return "SIGSEGV";
        case SIGUSR2: return "SIGUSR2";
        case SIGPIPE: return "SIGPIPE";
        case SIGALRM: return "SIGALRM";
        case SIGTERM: return "SIGTERM";
        case SIGSTKFLT: return "SIGSTKFLT";
        case SIGCHLD: return "SIGCHLD";
        case SIGCONT: return "SIGCONT";
        case SIGSTOP: return "SIGSTOP";
        case SIGTSTP: return "SIGTSTP";
        case SIGTTIN: return "SIGTTIN";
        case SIGTTOU: return "SIGTTOU";
        case SIGURG: return "SIGURG";
        case SIGXCPU: return "SIGXCPU";
        case SIGXFSZ: return "SIGXFSZ";
        case SIGVTALRM: return "SIGVTALRM";
        case SIGPROF: return "SIGPROF";
        case SIGWINCH: return "SIGWINCH";
        case SIGIO: return "SIGIO";
        case SIGPWR: return "SIGPWR";
        case SIGSYS: return "SIGSYS";
        default: return "";
    }
}

std::string ExitStatus::text() const {
    if (exited) return fmt::format("exit status: {}", code);
    std::string name = signal_name(code);
    std::string out = name.empty() ? fmt::format("signal: {}", code) : fmt::format("signal: {} ({})", code, name);
    if (core_dumped) out += " (core dumped)";
    return out;
}

ExitStatus ExitStatus::from_wait_status(int status) {
    if (WIFEXITED(status)) return ExitStatus{true, WEXITSTATUS(status), false};
    if (WIFSIGNALED(status)) return ExitStatus{false, WTERMSIG(status), static_cast<bool>(WCOREDUMP(status))};
    return ExitStatus{true, status, false};
}

void StopSignal::trigger() {
    std::lock_guard lock(mutex_);
    triggered_ = true;
    for (pid_t pid : children_) signal_group(pid, SIGKILL);
}

void StopSignal::trigger_gracefully(std::chrono::milliseconds grace) {
    std::unique_lock lock(mutex_);
    triggered_ = true;
    for (pid_t pid : children_) signal_group(pid, SIGTERM);
    if (forgotten_.wait_for(lock, grace, [&] { return children_.empty(); })) return;
    for (pid_t pid : children_) signal_group(pid, SIGKILL);
    forgotten_.wait_for(lock, std::chrono::seconds(2), [&] { return children_.empty(); });
}

bool StopSignal::triggered() const {
    std::lock_guard lock(mutex_);
    return triggered_;
}

size_t StopSignal::watched() const {
    std::lock_guard lock(mutex_);
    return children_.size();
}

void StopSignal::watch(pid_t pid) {
    std::lock_guard lock(mutex_);
    children_.push_back(pid);
    if (triggered_) signal_group(pid, SIGKILL);
}

void StopSignal::forget(pid_t pid) {
    {
        std::lock_guard lock(mutex_);
        children_.erase(std::remove(children_.begin(), children_.end(), pid), children_.end());
    }
    forgotten_.notify_all();
}

Result<ChildProcess> ChildProcess::spawn(const ProcessOptions& options) {
    auto child = start(options);
    if (!child) return fail(os_error_text(child.error()));
    return std::move(*child);
}

std::expected<ChildProcess, int> ChildProcess::start(const ProcessOptions& options) {
    if (options.argv.empty()) return std::unexpected(EINVAL);
    Pipe out_pipe, err_pipe;
    if (options.stdout_mode == OutputMode::capture) {
        if (int err = out_pipe.open(); err != 0) return std::unexpected(err);
    }
    if (options.stderr_mode == OutputMode::capture) {
        if (int err = err_pipe.open(); err != 0) return std::unexpected(err);
    }
    // The child tells why its exec failed through this pipe; a successful exec closes it.
    Pipe exec_report;
    if (int err = exec_report.open(); err != 0) return std::unexpected(err);

    // Everything the child needs is made here: between fork and exec it may only make
    // system calls (another thread may hold the allocator's lock).
    std::vector<char*> argv;
    for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_storage;
    std::vector<char*> envp;
    char** env = environ;
    if (!options.env_overrides.empty()) {
        env_storage = build_environment(options.env_overrides);
        for (auto& e : env_storage) envp.push_back(e.data());
        envp.push_back(nullptr);
        env = envp.data();
    }
    const std::vector<std::string> candidates = exec_candidates(options.argv.front());
    // A file without "#!" is run by the shell, as execvp does; [1] is set in the child.
    std::vector<char*> shell_argv{const_cast<char*>("sh"), nullptr};
    for (size_t i = 1; i < options.argv.size(); ++i) shell_argv.push_back(argv[i]);
    shell_argv.push_back(nullptr);
    const ChildSetup setup{.stdin_null = options.stdin_mode == StdinMode::null,
                           .stdout_mode = options.stdout_mode,
                           .stderr_mode = options.stderr_mode,
                           .stdout_pipe = out_pipe.write.get(),
                           .stderr_pipe = err_pipe.write.get(),
                           .report = exec_report.write.get(),
                           .parent = ::getpid()};

    // No signal handler of ours may run in the child before its dispositions are reset.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::fork();
    if (pid == 0) run_child(setup, candidates, argv.data(), shell_argv.data(), env);
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) return std::unexpected(fork_error);

    exec_report.write.reset();
    int exec_error = 0;
    ssize_t got;
    while ((got = ::read(exec_report.read.get(), &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof exec_error)) {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(exec_error);
    }

    ChildProcess child;
    child.pid_ = pid;
    every_child().watch(pid);
    if (options.stop) {
        child.stop_ = options.stop;
        child.stop_->watch(pid);
    }
    out_pipe.write.reset();
    err_pipe.write.reset();
    child.stdout_fd_ = std::move(out_pipe.read);
    child.stderr_fd_ = std::move(err_pipe.read);
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdout_fd_(std::move(other.stdout_fd_)),
      stderr_fd_(std::move(other.stderr_fd_)),
      stop_(std::exchange(other.stop_, nullptr)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        reap();
        pid_ = std::exchange(other.pid_, -1);
        stdout_fd_ = std::move(other.stdout_fd_);
        stderr_fd_ = std::move(other.stderr_fd_);
        stop_ = std::exchange(other.stop_, nullptr);
    }
    return *this;
}

ChildProcess::~ChildProcess() { reap(); }

void ChildProcess::reap() {
    stdout_fd_.reset();
    stderr_fd_.reset();
    if (pid_ > 0) {
        signal_group(pid_, SIGKILL);
        // Killed but not yet reaped: its id cannot be handed out again before waitpid.
        if (stop_) stop_->forget(pid_);
        every_child().forget(pid_);
        int status;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
}

Result<int> ChildProcess::reap_exited() {
    // Waited for without reaping first, so the stop signal lets go of the id while it
    // still belongs to this child.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0) {
        if (errno != EINTR) return fail(last_os_error());
    }
    if (stop_) stop_->forget(pid_);
    every_child().forget(pid_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) return fail(last_os_error());
    }
    pid_ = -1;
    return status;
}

void ChildProcess::kill(int signal) {
    if (pid_ > 0) signal_group(pid_, signal);
}

Result<ProcessOutput> ChildProcess::wait() { return wait_streaming(nullptr, nullptr); }

Result<ProcessOutput> ChildProcess::wait_streaming(const OutputConsumer& consume) {
    return wait_streaming(consume, nullptr);
}

Result<ProcessOutput> ChildProcess::wait_streaming(const OutputConsumer& consume, const OutputConsumer& consume_stderr) {
    ProcessOutput out;
    // Streamed output passes through a larger pipe: fewer wake-ups per megabyte, and the
    // tool seldom waits for us. A pipe that cannot grow works as it is.
    if (consume && stdout_fd_) (void)::fcntl(stdout_fd_.get(), F_SETPIPE_SZ, 1 << 20);
    std::vector<char> buffer(consume ? (1 << 20) : 65536);
    while (stdout_fd_ || stderr_fd_) {
        pollfd fds[2];
        int n = 0;
        UniqueFd* owners[2];
        std::string* sinks[2];
        if (stdout_fd_) {
            fds[n] = {stdout_fd_.get(), POLLIN, 0};
            owners[n] = &stdout_fd_;
            sinks[n++] = &out.stdout_bytes;
        }
        if (stderr_fd_) {
            fds[n] = {stderr_fd_.get(), POLLIN, 0};
            owners[n] = &stderr_fd_;
            sinks[n++] = &out.stderr_bytes;
        }
        if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error());
        }
        for (int i = 0; i < n; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (got > 0) {
                const std::string_view chunk(buffer.data(), static_cast<size_t>(got));
                const OutputConsumer& consumer = owners[i] == &stdout_fd_ ? consume : consume_stderr;
                if (consumer) {
                    if (auto taken = consumer(chunk); !taken) {
                        reap();
                        return fail(taken.error());
                    }
                } else {
                    sinks[i]->append(chunk);
                }
            } else if (got == 0 || errno != EINTR) {
                owners[i]->reset();
            }
        }
    }
    auto status = reap_exited();
    if (!status) return fail(status.error());
    out.status = ExitStatus::from_wait_status(*status);
    return out;
}

Result<ProcessOutput> run_process(const ProcessOptions& options) {
    auto child = ChildProcess::spawn(options);
    if (!child) return fail(child.error());
    return child->wait();
}

}  // namespace baydock::common
