// Download folder and path joining for the page.
#include "main/shell/shell_paths.hpp"

#include <glib.h>

#include <cstdlib>
#include <filesystem>

namespace baydock::shell {

Result<std::string> download_dir() {
    // A null or empty answer from GLib falls through to the home-based default.
    if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); dir && *dir) return std::string(dir);
    const char* home = std::getenv("HOME");
    // $HOME is used first; GLib's own home lookup is used only when $HOME is unset or empty.
    if (!home || !*home) home = g_get_home_dir();
    if (!home || !*home) return fail("cannot find the Download folder: the user has no home folder");
    return (std::filesystem::path(home) / "Downloads").string();
}

Result<std::string> join_paths(std::span<const std::string> parts) {
    if (parts.empty()) return fail("path join needs at least one part");
    std::filesystem::path joined;
    for (const auto& part : parts) {
        // Appending "" would add a trailing separator ("a" / "" gives "a/"). Parts that are all
        // empty join to "".
        if (part.empty()) continue;
        joined /= part;
    }
    return joined.string();
}

}  // namespace baydock::shell
