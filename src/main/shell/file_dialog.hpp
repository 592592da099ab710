// The native open dialog the page asks for: one file or one folder.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace baydock::shell {

struct DialogFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot; "*" for every file
};

struct DialogOptions {
    bool directory = false;
    std::string title;
    std::vector<DialogFilter> filters;
};

common::json::Decoded decode(const common::json::Value& v, DialogFilter& out);

// Shows a GtkFileChooserNative over `parent` and calls `done` once, on the main thread,
// with the chosen local path or nothing when the user cancelled.
void open_file_dialog(GtkWindow* parent, const DialogOptions& options,
                      std::function<void(std::optional<std::string>)> done);

}  // namespace baydock::shell
