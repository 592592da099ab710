// What the command layer sees of its host: windows, their pages' event listeners, the
// one-shot answer of a call, and the runtime. The desktop shell implements these over
// its web view; the test harness over standard streams. Nothing here knows of GTK.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "common/runtime.hpp"

namespace baydock::commands {

// One window of the application and the page it shows. Implementations must be safe to
// call from any thread: progress events come from worker and blocking-pool threads.
class Window {
public:
    virtual ~Window() = default;

    virtual std::string label() const = 0;
    // True when this window's page has a listener for `event`, registered for events of
    // any source or for events from the window labelled `source`.
    virtual bool listens(std::string_view event, std::string_view source) const = 0;
    // Hands one event to this window's page. The three parts are JSON texts: the event
    // name and the source label as strings, and the payload. Must not wait for the page.
    [[nodiscard]] virtual Result<void> deliver(std::string_view event, std::string_view source,
                                               std::string_view payload) = 0;
};

// The application's window list, which the shell guards with its own lock.
class WindowList {
public:
    virtual ~WindowList() = default;
    // Calls `visit` once with every window, while the shell's lock of the list is held:
    // `visit` must not call back into the list.
    virtual void with_windows(const std::function<void(std::span<const std::shared_ptr<Window>>)>& visit) const = 0;
};

// The window whose page made a call, with the application it belongs to. Copying it is
// the cheap "clone" that progress sinks keep for the length of a build.
struct WindowHandle {
    std::shared_ptr<Window> window;
    std::shared_ptr<const WindowList> app;
};

// The shell's side of one answer: it hands a JSON text to the page that made the call.
class Responder {
public:
    virtual ~Responder() = default;
    virtual void resolve(std::string json_value) = 0;
    // The program always rejects with a JSON string: the error text.
    virtual void reject(std::string json_value) = 0;
};

// The answer of one call, given exactly once. A second answer is a programming error and
// is swallowed here so the page never sees it; resolve/reject then return false. Safe to
// hand between threads; answering is the owner's job, from whichever thread it runs on.
class Reply {
public:
    explicit Reply(std::unique_ptr<Responder> responder) : responder_(std::move(responder)) {}
    // A reply dropped unanswered (a task the runtime never ran) rejects the call with
    // "the command ended without an answer".
    ~Reply();
    Reply(Reply&&) = delete;
    Reply& operator=(Reply&&) = delete;

    // A value that cannot be written as JSON (a text that is not UTF-8) rejects the call
    // with the writer's description instead.
    bool resolve(const common::json::Ordered& value);
    bool reject(std::string_view error);
    bool answered() const { return answered_.load(); }

private:
    bool claim() { return !answered_.exchange(true); }
    std::unique_ptr<Responder> responder_;
    std::atomic<bool> answered_{false};
};

// One call of the page as the shell hands it over; the dispatcher owns it from then on.
struct Invocation {
    std::string command;         // compared byte for byte
    common::json::Document args;  // its root is the argument object (keys the command does not read are ignored)
    WindowHandle window;
    std::unique_ptr<Reply> reply;
};

}  // namespace baydock::commands
