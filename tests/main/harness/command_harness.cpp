// The desktop command layer over standard streams, so tests (and the page's browser
// tests) can drive the real dispatcher without a window.
//
// Standard input: one JSON request per line.
//   {"id":ID,"cmd":NAME,"args":{...}[,"window":LABEL]}   a command call (window "main")
//   {"listen":EVENT,"on":BOOL[,"window":LABEL][,"source":LABEL]}
//                                                        the page of LABEL (un)subscribes,
//                                                        to any source or to one
//   {"open":LABEL}                                       another window joins the app
// Standard output: one JSON line per answer and per delivered event, in the order they
// happen, written by one thread so that no caller waits for the reader:
//   {"id":ID,"ok":VALUE}   {"id":ID,"err":TEXT}
//   {"event":NAME,"window":TARGET,"source":SOURCE,"payload":PAYLOAD}
//   {"harness_error":TEXT}                               a request the harness could not take
// A request line longer than the command layer's limit is refused unread, whatever its
// length, with the limit's own text as a harness_error.
// At the end of input the harness waits for every call to be answered, then exits 0.
// The programs the pipeline runs share standard error: standard output is kept for the
// lines above alone.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/runtime.hpp"
#include "main/commands/dispatcher.hpp"
#include "main/commands/host.hpp"
#include "main/commands/request_limit.hpp"

namespace {

using namespace baydock;
namespace json = common::json;

// The lines go out from a thread of their own, in the order they were handed over: a
// window must not wait for its page (Window::deliver), and a reader that is slow to take
// its lines would otherwise hold the upload or the build that sent them.
class Output {
public:
    explicit Output(int fd) : fd_(fd), writer_([this] { write_lines(); }) {}
    ~Output() { finish(); }

    void line(std::string text) {
        text += '\n';
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(text));
        }
        ready_.notify_one();
    }

    // Writes what is queued, then stops; later lines are dropped.
    void finish() {
        {
            std::lock_guard lock(mutex_);
            if (finished_) return;
            finished_ = true;
        }
        ready_.notify_one();
        writer_.join();
    }

private:
    void write_lines() {
        bool reader_gone = false;
        for (;;) {
            std::deque<std::string> batch;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return finished_ || !queue_.empty(); });
                if (queue_.empty()) return;
                batch.swap(queue_);
            }
            for (const auto& text : batch) {
                std::string_view rest = text;
                while (!reader_gone && !rest.empty()) {
                    ssize_t n = ::write(fd_, rest.data(), rest.size());
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) reader_gone = true;  // what follows is dropped
                    else rest.remove_prefix(static_cast<size_t>(n));
                }
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> queue_;
    bool finished_ = false;
    int fd_;
    std::thread writer_;
};

std::string json_text(std::string_view text) { return json::Ordered(std::string(text)).dump(); }

class HarnessWindow final : public commands::Window {
public:
    HarnessWindow(std::string label, std::shared_ptr<Output> out) : label_(std::move(label)), out_(std::move(out)) {}

    std::string label() const override { return label_; }

    bool listens(std::string_view event, std::string_view source) const override {
        std::lock_guard lock(mutex_);
        return listeners_.contains({std::string(event), ""}) ||
               listeners_.contains({std::string(event), std::string(source)});
    }

    Result<void> deliver(std::string_view event, std::string_view source, std::string_view payload) override {
        out_->line(fmt::format(R"({{"event":{},"window":{},"source":{},"payload":{}}})", event, json_text(label_), source,
                               payload));
        return {};
    }

    // An empty source stands for "any source".
    void listen(const std::string& event, const std::string& source, bool on) {
        std::lock_guard lock(mutex_);
        if (on) {
            listeners_.insert({event, source});
        } else {
            listeners_.erase({event, source});
        }
    }

private:
    std::string label_;
    std::shared_ptr<Output> out_;
    mutable std::mutex mutex_;
    std::set<std::pair<std::string, std::string>> listeners_;
};

class HarnessApp final : public commands::WindowList {
public:
    void with_windows(const std::function<void(std::span<const std::shared_ptr<commands::Window>>)>& visit)
        const override {
        std::lock_guard lock(mutex_);
        visit(windows_);
    }

    void open(std::shared_ptr<HarnessWindow> window) {
        std::lock_guard lock(mutex_);
        windows_.push_back(window);
        by_label_[window->label()] = std::move(window);
    }

    std::shared_ptr<HarnessWindow> find(const std::string& label) const {
        std::lock_guard lock(mutex_);
        auto it = by_label_.find(label);
        return it == by_label_.end() ? nullptr : it->second;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<commands::Window>> windows_;
    std::map<std::string, std::shared_ptr<HarnessWindow>> by_label_;
};

// Counts the calls still waiting for their answer.
class Pending {
public:
    void add() {
        std::lock_guard lock(mutex_);
        ++count_;
    }
    void done() {
        std::lock_guard lock(mutex_);
        if (--count_ == 0) idle_.notify_all();
    }
    void wait_idle() {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [&] { return count_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    size_t count_ = 0;
};

class HarnessResponder final : public commands::Responder {
public:
    HarnessResponder(std::string id, std::shared_ptr<Output> out, std::shared_ptr<Pending> pending)
        : id_(std::move(id)), out_(std::move(out)), pending_(std::move(pending)) {
        pending_->add();
    }

    void resolve(std::string json_value) override { answer("ok", json_value); }
    void reject(std::string json_value) override { answer("err", json_value); }

private:
    void answer(std::string_view key, const std::string& value) {
        out_->line(fmt::format(R"({{"id":{},"{}":{}}})", id_, key, value));
        pending_->done();
    }

    std::string id_;
    std::shared_ptr<Output> out_;
    std::shared_ptr<Pending> pending_;
};

std::optional<std::string> string_member(const json::Value& request, std::string_view key) {
    const auto v = request.find(key);
    if (!v || v->kind() != json::Kind::string) return std::nullopt;
    return std::string(v->string());
}

// The compact text of a parsed value, for echoing the request's id.
json::Ordered to_ordered(const json::Value& v) {
    switch (v.kind()) {
        case json::Kind::null: return nullptr;
        case json::Kind::boolean: return v.boolean();
        case json::Kind::number:
            switch (v.number_class()) {
                case json::Value::NumberClass::unsigned_integer: return v.as_unsigned();
                case json::Value::NumberClass::signed_integer: return v.as_signed();
                case json::Value::NumberClass::floating: return v.as_double();
            }
            break;
        case json::Kind::string: return std::string(v.string());
        case json::Kind::array: {
            json::Ordered out = json::Ordered::array();
            for (const json::Value item : v.array()) out.push_back(to_ordered(item));
            return out;
        }
        case json::Kind::object: {
            json::Ordered out = json::Ordered::object();
            for (const json::Member& member : v.object()) out[std::string(member.key)] = to_ordered(member.value);
            return out;
        }
    }
    return nullptr;
}

// Standard input one line at a time, holding at most about one request's limit of a
// line: the rest of a longer line is read and dropped, and only its length is kept, so
// a runaway sender costs neither memory nor a parse.
class RequestLines {
public:
    struct Line {
        std::string text;  // empty when oversized
        size_t size = 0;   // without the line feed
        bool oversized = false;
    };

    explicit RequestLines(int fd) : fd_(fd) {}

    // The next line (a last one without a line feed included), or nothing at the end.
    std::optional<Line> next() {
        Line line;
        for (;;) {
            if (pending_.empty()) {
                if (ended_) return line.size ? std::optional<Line>(std::move(line)) : std::nullopt;
                char chunk[65536];
                ssize_t n = ::read(fd_, chunk, sizeof chunk);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    ended_ = true;
                    continue;
                }
                pending_.assign(chunk, static_cast<size_t>(n));
                taken_ = 0;
            }
            std::string_view rest = std::string_view(pending_).substr(taken_);
            size_t newline = rest.find('\n');
            std::string_view piece = rest.substr(0, newline);
            line.size += piece.size();
            if (line.size > commands::kMaxRequestBytes) {
                line.oversized = true;
                std::string().swap(line.text);
            } else {
                line.text.append(piece);
            }
            if (newline == std::string_view::npos) {
                pending_.clear();
                continue;
            }
            taken_ += newline + 1;
            if (taken_ == pending_.size()) pending_.clear();
            return line;
        }
    }

private:
    int fd_;
    std::string pending_;  // the last chunk read
    size_t taken_ = 0;
    bool ended_ = false;
};

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    // Close-on-exec: the tools the pipeline starts must not hold (or write into) it.
    int lines_fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (lines_fd < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::perror("command_harness: cannot set up standard output");
        return 2;
    }
    auto out = std::make_shared<Output>(lines_fd);

    auto runtime = common::Runtime::start();
    if (!runtime) {
        std::fprintf(stderr, "command_harness: could not start the async runtime: %s\n", runtime.error().c_str());
        return 2;
    }
    commands::CommandContext context{.runtime = *runtime};
    auto app = std::make_shared<HarnessApp>();
    app->open(std::make_shared<HarnessWindow>("main", out));
    auto pending = std::make_shared<Pending>();
    auto harness_error = [&](std::string_view text) { out->line(fmt::format(R"({{"harness_error":{}}})", json_text(text))); };

    RequestLines input(STDIN_FILENO);
    while (auto line = input.next()) {
        if (line->oversized) {
            harness_error(*commands::request_size_error(line->size));
            continue;
        }
        if (line->text.find_first_not_of(" \t\r") == std::string::npos) continue;
        auto parsed = json::parse(line->text);
        if (!parsed || parsed->kind() != json::Kind::object) {
            harness_error(parsed ? "a request must be a JSON object" : parsed.error());
            continue;
        }
        const json::Value request = parsed->root();
        std::string window_label = string_member(request, "window").value_or("main");

        if (auto label = string_member(request, "open")) {
            if (!app->find(*label)) app->open(std::make_shared<HarnessWindow>(*label, out));
            continue;
        }
        if (auto event = string_member(request, "listen")) {
            auto window = app->find(window_label);
            const auto on = request.find("on");
            if (!window || !on || on->kind() != json::Kind::boolean) {
                harness_error("a listen request needs a known window and \"on\": true or false");
                continue;
            }
            window->listen(*event, string_member(request, "source").value_or(""), on->boolean());
            continue;
        }
        auto command = string_member(request, "cmd");
        const auto id = request.find("id");
        auto window = app->find(window_label);
        if (!command || !id || !window) {
            harness_error("a call needs \"id\", \"cmd\" and a known window");
            continue;
        }
        const auto args = request.find("args");
        commands::Invocation invocation{
            .command = *command,
            .args = args ? parsed->with_root(*args) : *json::parse("{}"),
            .window = {window, app},
            .reply = std::make_unique<commands::Reply>(
                std::make_unique<HarnessResponder>(to_ordered(*id).dump(), out, pending)),
        };
        commands::dispatch_command(context, std::move(invocation));
    }

    pending->wait_idle();
    (*runtime)->shutdown();
    out->finish();
    return 0;
}
