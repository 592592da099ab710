// Child processes of the tests, run to their end or left running.
#include "support/running_program.hpp"

#include <signal.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

namespace baydock::test {

// Splits on '\n' only, so a '\r' stays. For example, "a\nb\n" gives {"a", "b"}, with no empty last
// line.
Names Outcome::err_lines() const {
    Names lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Prefix first, then argv. For example, prefix {"strace", "-f"} with {"prog", "x"} runs "strace -f
// prog x".
Outcome run_child(const Names& argv, const std::map<std::string, std::string>& env, const Names& prefix) {
    common::ProcessOptions options;
    options.argv = prefix;
    options.argv.insert(options.argv.end(), argv.begin(), argv.end());
    options.env_overrides = env;
    auto done = common::run_process(options);
    if (!done) throw std::runtime_error("could not run " + options.argv.front() + ": " + done.error());
    return Outcome{done->status, done->stdout_bytes, done->stderr_bytes};
}

RunningProgram::RunningProgram(const Names& argv, const std::map<std::string, std::string>& env) {
    common::ProcessOptions options{.argv = argv, .env_overrides = env};
    auto child = common::ChildProcess::spawn(options);
    if (!child) throw std::runtime_error("could not start " + argv.front() + ": " + child.error());
    // The pid is saved before the child object is moved, so send() and kill() need no access to
    // child_.
    pid_ = child->pid();
    child_ = std::make_unique<common::ChildProcess>(std::move(*child));
    // Waited for on a thread of its own: the program dies with the thread that started
    // it, which is this one, and lives as long as the test wants it to.
    waiter_ = std::async(std::launch::async, [this] { return child_->wait(); });
}

// Kills only while the waiter is still pending, then waits, so the waiting thread never outlives
// the object. After finish() has taken the result, valid() is false and nothing is done.
RunningProgram::~RunningProgram() {
    if (waiter_.valid() && waiter_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        ::kill(pid_, SIGKILL);
        waiter_.wait();
    }
}

void RunningProgram::send(int signal) const { ::kill(pid_, signal); }

// On timeout the program is killed and reaped before throwing. get() consumes the future, so
// finish gives a result once.
Outcome RunningProgram::finish(std::chrono::seconds limit) {
    if (waiter_.wait_for(limit) != std::future_status::ready) {
        ::kill(pid_, SIGKILL);
        waiter_.wait();
        throw std::runtime_error(fmt::format("the program did not end within {} s", limit.count()));
    }
    auto done = waiter_.get();
    if (!done) throw std::runtime_error("could not wait for the program: " + done.error());
    return Outcome{done->status, done->stdout_bytes, done->stderr_bytes};
}

// Reads /proc/PID/stat, where the state letter follows ") ". The last ')' is searched for because
// the command name may itself contain one. A missing file, or state 'Z', gives false.
bool process_alive(pid_t pid) {
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string line;
    if (!std::getline(stat, line)) return false;
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Lists the children of the process's main thread, read from /proc. A missing file gives an empty
// list.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> children;
    std::ifstream list(fmt::format("/proc/{}/task/{}/children", pid, pid));
    for (pid_t child; list >> child;) children.push_back(child);
    return children;
}

std::string sha256sum(const std::filesystem::path& path) {
    auto out = common::run_process({.argv = {"sha256sum", path.string()}});
    if (!out || !out->status.success()) throw std::runtime_error("sha256sum failed for " + path.string());
    // sha256sum prints the 64 hex digits of the digest first, so these are taken as the digest.
    return out->stdout_bytes.substr(0, 64);
}

// The folder is passed as $0 of "sh -c", not spliced into the script text, so spaces or quotes in
// it need no escaping. A failure to start returns the error text.
std::string checksum_failures(const std::filesystem::path& dir) {
    auto check = common::run_process(
        {.argv = {"sh", "-c", "cd \"$0\" && sha256sum -c --strict --quiet SHA256SUMS", dir.string()}});
    if (!check) return check.error();
    if (check->status.success()) return {};
    return check->stdout_bytes + check->stderr_bytes + check->status.text();
}

}  // namespace baydock::test
