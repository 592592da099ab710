// The shell context: everything about the desktop program that is fixed when it is
// built. Nothing in it is read from a file at run time.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "main/shell/embedded_files.hpp"
#include "main/shell/semver.hpp"

namespace baydock::shell {

inline constexpr const char* kPageScheme = "ovapp";
inline constexpr const char* kPageOrigin = "ovapp://localhost";

struct WindowSettings {
    std::string label = "main";
    std::string title;
    std::string content = "index.html";
    int width = 800;  // logical pixels
    int height = 600;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool decorated = true;
    bool visible = true;
    bool focused = true;
    bool file_drop = true;  // a drop reaches the page; it never navigates away
    bool centered = false;
    bool maximized = false;
    bool fullscreen = false;
    bool transparent = false;
    bool always_on_top = false;
};

struct UpdaterContext {
    bool active = true;
    // No native update dialog: the page's own toast and Preferences answer updates.
    bool dialog = false;
    std::vector<std::string> endpoints;
    std::string public_key;  // Base64 of a minisign .pub file
};

struct ShellContext {
    std::string product_name;
    Semver version;
    std::string author;
    std::string identifier;
    WindowSettings window;
    std::vector<std::string> icons;
    std::string minimum_macos;
    UpdaterContext updater;
    std::string analytics_origin;
    std::span<const EmbeddedFile> page;
};

// The context of this build.
ShellContext build_shell_context();

}  // namespace baydock::shell
