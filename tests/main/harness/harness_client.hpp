// Drives the command harness (tests/main/harness/command_harness.cpp) as a child
// process: requests go to its standard input, its answer and event lines are collected
// by a reader thread, and every wait is bounded.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_support.hpp"

extern char** environ;

namespace baydock::test {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

class CommandHarness {
public:
    // The child gets this process's environment without its proxy variables (the tests
    // talk to loopback services) and with `env` on top; its standard error (and that of
    // the tools the pipeline runs) goes to a log file.
    explicit CommandHarness(const std::map<std::string, std::string>& env = {}) {
        static const std::set<std::string> proxy_variables = {"http_proxy", "HTTP_PROXY", "https_proxy",
                                                              "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                                              "no_proxy",   "NO_PROXY"};
        std::map<std::string, std::string> variables;
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            auto eq = entry.find('=');
            if (eq == std::string::npos || proxy_variables.contains(entry.substr(0, eq))) continue;
            variables[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        for (const auto& [k, v] : env) variables[k] = v;
        std::vector<std::string> env_strings;
        for (const auto& [k, v] : variables) env_strings.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& s : env_strings) envp.push_back(s.data());
        envp.push_back(nullptr);

        int in_pipe[2], out_pipe[2];
        if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        log_path_ = log_dir_ / "harness.log";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        std::string program = std::string(BAYDOCK_BINARY_DIR) + "/tests/command_harness";
        char* argv[] = {program.data(), nullptr};
        int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(in_pipe[0]);
        close(out_pipe[1]);
        if (rc != 0) {
            close(in_pipe[1]);
            close(out_pipe[0]);
            throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
        }
        stdin_fd_ = in_pipe[1];
        reader_ = std::thread([this, fd = out_pipe[0]] { read_lines(fd); });
    }

    ~CommandHarness() {
        release_output();
        close_input();
        if (!wait_exit(30s)) {
            kill(pid_, SIGKILL);
            wait_exit(5s);
        }
        if (reader_.joinable()) reader_.join();
    }

    CommandHarness(const CommandHarness&) = delete;
    CommandHarness& operator=(const CommandHarness&) = delete;

    void send(const Json& request) { send_line(request.dump()); }

    void send_line(std::string line) {
        line += '\n';
        std::string_view rest = line;
        while (!rest.empty()) {
            ssize_t n = write(stdin_fd_, rest.data(), rest.size());
            if (n <= 0) throw std::runtime_error("the harness no longer reads its input");
            rest.remove_prefix(static_cast<size_t>(n));
        }
    }

    // Sends one call and returns its answer line, parsed.
    Json call(const std::string& command, const Json& args, std::chrono::milliseconds timeout = 60s) {
        Json id = next_id_++;
        send(Json{{"id", id}, {"cmd", command}, {"args", args}});
        return wait_answer(id, timeout);
    }

    // The answer line for `id`; throws when none arrives in time.
    Json wait_answer(const Json& id, std::chrono::milliseconds timeout = 60s) {
        std::unique_lock lock(mutex_);
        std::optional<Json> found;
        bool ok = arrived_.wait_for(lock, timeout, [&] {
            for (const auto& line : lines_) {
                Json parsed = Json::parse(line, nullptr, false);
                if (parsed.is_object() && parsed.contains("id") && parsed["id"] == id) {
                    found = parsed;
                    return true;
                }
            }
            return false;
        });
        if (!ok) throw std::runtime_error("no answer for " + id.dump() + "; harness log:\n" + log());
        return *found;
    }

    // Waits until `count` lines satisfy `match`.
    bool wait_lines(const std::function<bool(const std::string&)>& match, size_t count,
                    std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, timeout, [&] {
            size_t n = 0;
            for (const auto& line : lines_) n += match(line) ? 1 : 0;
            return n >= count;
        });
    }

    // Every output line so far, in order.
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    // The raw lines of the events named `event`, in order.
    std::vector<std::string> event_lines(const std::string& event = "download-progress") const {
        std::vector<std::string> out;
        for (const auto& line : lines()) {
            Json parsed = Json::parse(line, nullptr, false);
            if (parsed.is_object() && parsed.value("event", "") == event) out.push_back(line);
        }
        return out;
    }

    // While held, nothing is read from the harness: a page that is slow to take its
    // events. Lines keep waiting in the harness until release_output().
    void hold_output() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release_output() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        arrived_.notify_all();
    }

    // Ends the input; the harness answers what is pending and exits.
    void close_input() {
        if (stdin_fd_ >= 0) close(stdin_fd_);
        stdin_fd_ = -1;
    }

    // The exit status once the harness has ended, or nothing after `timeout`.
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout) {
        if (!wait_exit(timeout)) return std::nullopt;
        return status_;
    }

    pid_t pid() const { return pid_; }

    std::string log() const {
        std::error_code ec;
        if (!std::filesystem::exists(log_path_, ec)) return "";
        return read_text(log_path_);
    }

private:
    void read_lines(int fd) {
        std::string buffer;
        char chunk[65536];
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                arrived_.wait(lock, [&] { return !held_; });
            }
            ssize_t n = read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            buffer.append(chunk, static_cast<size_t>(n));
            size_t start = 0;
            std::vector<std::string> complete;
            for (size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1)
                complete.push_back(buffer.substr(start, nl - start));
            buffer.erase(0, start);
            if (!complete.empty()) {
                std::lock_guard lock(mutex_);
                for (auto& line : complete) lines_.push_back(std::move(line));
                arrived_.notify_all();
            }
        }
        close(fd);
    }

    bool wait_exit(std::chrono::milliseconds timeout) {
        if (exited_) return true;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int status = 0;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                exited_ = true;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return true;
            }
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
    }

    TempDir log_dir_{"bd-hn"};
    std::filesystem::path log_path_;
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    bool exited_ = false;
    int status_ = -1;
    uint64_t next_id_ = 1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::string> lines_;
    bool held_ = false;
};

// "ok: VALUE" or "err: TEXT" of an answer line, for tables of expected answers.
inline std::string answer_text(const Json& answer) {
    if (answer.contains("ok")) return "ok: " + answer["ok"].dump();
    if (answer.contains("err") && answer["err"].is_string()) return "err: " + answer["err"].get<std::string>();
    return "malformed answer: " + answer.dump();
}

}  // namespace baydock::test
