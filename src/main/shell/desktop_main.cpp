// The entry of the desktop program ov-baydock.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "common/name_lock.hpp"
#include "common/process.hpp"
#include "common/runtime.hpp"
#include "common/stop.hpp"
#include "main/commands/dispatcher.hpp"
#include "main/shell/bridge_script.hpp"
#include "main/shell/desktop_shell.hpp"
#include "main/shell/embedded_files.hpp"
#include "main/shell/invoke_key.hpp"
#include "main/shell/relaunch.hpp"
#include "main/shell/shell_context.hpp"

namespace baydock::shell {

namespace {

// A build holds a worker thread for its whole run, and so do an upload and a file split:
// with one worker per core, two builds on a two-core machine would leave the updater
// waiting until one of them ends. Eight workers let two builds, an upload, a split and
// the updater all run at once on any machine; release queries have a pool of their own.
constexpr size_t kMinWorkers = 8;

// The shell's async runtime and the command layer's context, both made on first use and
// kept until the program ends. Main thread only.
class Commands {
public:
    Result<std::shared_ptr<common::Runtime>> runtime() {
        if (!runtime_) {
            size_t workers = std::max<size_t>(kMinWorkers, std::thread::hardware_concurrency());
            auto started = common::Runtime::start(workers);
            if (!started) return fail(fmt::format("could not start the async runtime: {}", started.error()));
            runtime_ = *started;
        }
        return runtime_;
    }

    void dispatch(commands::Invocation call) {
        if (!context_) {
            auto rt = runtime();
            if (!rt) {
                call.reply->reject(rt.error());
                return;
            }
            context_.emplace(commands::CommandContext{.runtime = *rt});
        }
        commands::dispatch_command(*context_, std::move(call));
    }

private:
    std::shared_ptr<common::Runtime> runtime_;
    std::optional<commands::CommandContext> context_;
};

// SIGINT, SIGTERM and SIGHUP end the program as closing its window does. GLib takes them
// on the main loop, so no thread's signal mask changes (WebKit's processes inherit ours).
void close_on_stop_signals() {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        g_unix_signal_add(
            signal,
            [](gpointer number) -> gboolean {
                common::request_stop(GPOINTER_TO_INT(number));
                gtk_main_quit();
                return G_SOURCE_REMOVE;
            },
            GINT_TO_POINTER(signal));
    }
}

// The window is gone, but commands may still run on worker threads (a build takes
// minutes): what they started is ended, and they get the stop's margin to remove what
// they made, so a workspace keeps its last good bundle and nothing of ours outlives the
// window. A build that does not come back in time leaves its folder to the next build.
void stop_running_commands() {
    (void)common::stop_program(common::kStopWindowClosed, common::NameLock::wait_until_all_released);
}

std::string bridge_core() {
    const EmbeddedFile* file = find_file(generated::shell_files(), "/bridge-core.js");
    if (!file) return {};
    auto text = unpack(*file);
    return text ? *text : std::string();
}

}  // namespace

int desktop_main(int argc, char** argv) {
    // First, before anything of this run starts a child: after a relaunch the helpers of
    // the run before are still our children.
    reap_children_of_previous_run();
    auto options = read_shell_options(argc, argv);
    if (!options) {
        std::fprintf(stderr, "ov-baydock: %s\n", options.error().c_str());
        return 2;
    }

    // The key is made before anything else of the shell: without it no call from the page
    // could be told from a foreign one, so a run that cannot make it must not start.
    auto key = make_invoke_key();
    if (!key) {
        std::fputs("failed to generate invoke key\n", stderr);
        return 1;
    }
    std::string bridge = bridge_script(bridge_core(), *key);

    // Static: the shell and the command tasks keep pointing into it until _exit.
    static const ShellContext context = build_shell_context();

    // The runtime and the command layer are made on the first call that needs them, so
    // a window opens without waiting for worker threads.
    auto commands = std::make_shared<Commands>();
    ShellSetup setup{
        .context = &context,
        .options = std::move(*options),
        .invoke_key = std::move(*key),
        .bridge_script = std::move(bridge),
        .invoke = [commands](commands::Invocation call) { commands->dispatch(std::move(call)); },
        .runtime = [commands] { return commands->runtime(); },
    };

    close_on_stop_signals();
    // Returns once the window is closed; the main thread belongs to GTK until then.
    auto ran = run_desktop_shell(std::move(setup), argc, argv);
    if (!ran) {
        std::fprintf(stderr, "error while running the application: %s\n", ran.error().c_str());
        return 1;
    }
    // Only a signal has stopped the program before its window closed.
    const bool by_signal = common::stopped();
    stop_running_commands();
    std::fflush(nullptr);
    ::_exit(by_signal ? common::stop_exit_code() : 0);
}

}  // namespace baydock::shell

int main(int argc, char** argv) { return baydock::shell::desktop_main(argc, argv); }
