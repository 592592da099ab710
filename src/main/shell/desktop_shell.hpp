// The desktop shell on GTK 3 + WebKitGTK: the one window "main" with its web view, the
// page's asset protocol, the bridge between the page and the program (command calls,
// events, the shell's own calls), and the test seams of automation mode.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "common/runtime.hpp"
#include "main/commands/host.hpp"
#include "main/shell/shell_context.hpp"

namespace baydock::shell {

// The command line. Everything but --automation is a test seam and needs it.
//   --automation              WebDriver may drive the window (WebKitWebDriver passes it);
//                             the web view's console also goes to standard output (WebKit
//                             keeps it quiet with the ephemeral store: give --data-dir)
//   --data-dir DIR            keep the web view's storage in DIR (default in automation:
//                             nothing is kept)
//   --update-endpoint URL     ask this manifest URL instead of the built-in endpoint
//   --update-key BASE64       check updates with this minisign key instead of the built-in
//   --real-relaunch           relaunch restarts the program, as outside automation
struct ShellOptions {
    bool automation = false;
    std::optional<std::filesystem::path> data_dir;
    std::optional<std::string> update_endpoint;
    std::optional<std::string> update_key;
    bool real_relaunch = false;
    std::vector<std::string> argv;  // as given, for relaunch
};

[[nodiscard]] Result<ShellOptions> read_shell_options(int argc, char** argv);

// Hands a call that passed the key check and is not one of the shell's own to the
// command layer. Called on the main thread.
using InvokeHandler = std::function<void(commands::Invocation)>;
// The shell's async runtime, made on first use; the updater's network work runs on it.
using RuntimeSource = std::function<Result<std::shared_ptr<common::Runtime>>()>;

struct ShellSetup {
    const ShellContext* context = nullptr;
    ShellOptions options;
    std::string invoke_key;
    std::string bridge_script;
    InvokeHandler invoke;
    RuntimeSource runtime;
};

// Opens the display, builds the window and its web view (which loads the page), and
// runs the event loop until the window is closed. Fails when the display cannot be
// opened or the window cannot be built; the text is the shell's own.
[[nodiscard]] Result<void> run_desktop_shell(ShellSetup setup, int& argc, char**& argv);

}  // namespace baydock::shell
