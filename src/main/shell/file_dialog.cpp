// GtkFileChooserNative for the page: the portal's dialog where a desktop offers one, GTK's
// own otherwise.
#include "main/shell/file_dialog.hpp"

#include "main/shell/glib_ptr.hpp"

#include <glib/gstdio.h>

#include <memory>

namespace baydock::shell {

namespace json = common::json;

// Both fields must be present; read_record reports a missing or mistyped one under the name
// "struct DialogFilter".
json::Decoded decode(const json::Value& v, DialogFilter& out) {
    json::Field fields[] = {json::required("name", out.name), json::required("extensions", out.extensions)};
    return json::read_record(v, "struct DialogFilter", fields);
}

namespace {

// Owns the dialog's reference and the caller's callback from the moment the dialog is shown until
// its response arrives.
struct PendingDialog {
    GObjectPtr<GtkFileChooserNative> dialog;
    std::function<void(std::optional<std::string>)> done;
};

// Upper-cases ASCII only; any byte outside a-z, including the bytes of UTF-8 letters, passes
// through unchanged.
std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

void on_response(GtkNativeDialog* native, int response, gpointer data) {
    // Takes back ownership of the PendingDialog that open_file_dialog allocated and passed as
    // signal data, so it is freed whatever the response.
    std::unique_ptr<PendingDialog> pending(static_cast<PendingDialog*>(data));
    std::optional<std::string> path;
    // Any response but accept, such as cancel or closing the dialog, leaves `path` empty. So does
    // an accepted choice for which GTK gives no local file name.
    if (response == GTK_RESPONSE_ACCEPT) {
        if (GCharPtr name{gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native))}) path = name.get();
    }
    gtk_native_dialog_destroy(native);
    // The callback is moved out before the PendingDialog, and with it this code's reference to the
    // dialog, is released. It is called only afterwards, so it runs with the dialog already torn
    // down.
    auto done = std::move(pending->done);
    pending.reset();
    done(std::move(path));
}

}  // namespace

void open_file_dialog(GtkWindow* parent, const DialogOptions& options,
                      std::function<void(std::optional<std::string>)> done) {
    GtkFileChooserAction action = options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    // No labels of our own: GTK then labels the buttons itself ("Open", "Select" for a
    // folder, "Cancel"), translated into the user's language.
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(options.title.c_str(), parent, action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    if (!options.directory) {
        for (const auto& filter : options.filters) {
            GtkFileFilter* f = gtk_file_filter_new();
            gtk_file_filter_set_name(f, filter.name.c_str());
            for (const auto& ext : filter.extensions) {
                if (ext == "*") {
                    gtk_file_filter_add_pattern(f, "*");
                    continue;
                }
                // GTK 3 patterns are case-sensitive; offer both usual spellings.
                gtk_file_filter_add_pattern(f, ("*." + ext).c_str());
                // For "png" this adds "*.png" and "*.PNG"; for "7z" it adds "*.7z" and "*.7Z". An
                // extension with no lower-case letter, such as "123", gets one pattern. Mixed
                // spellings such as "x.Png" are matched by neither pattern.
                if (upper(ext) != ext) gtk_file_filter_add_pattern(f, ("*." + upper(ext)).c_str());
            }
            gtk_file_chooser_add_filter(chooser, f);  // takes the floating reference
        }
    }
    // The GObjectPtr adopts the reference gtk_file_chooser_native_new returned to the caller,
    // keeping the dialog alive until on_response releases it.
    auto* pending = new PendingDialog{GObjectPtr<GtkFileChooserNative>(dialog), std::move(done)};
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace baydock::shell
