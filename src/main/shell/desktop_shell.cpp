// The window, its web view and the bridge to the page.
//
// Threads: GTK, WebKit and every JSC value live on the main thread. Answers and events
// come from worker threads too; they reach the page through MainQueue, which runs them
// on the main loop in the order they were handed over.
//
// Nothing here logs a request, an answer or an event: the SFTP password travels in them.
#include "main/shell/desktop_shell.hpp"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/os_error.hpp"
#include "main/commands/arguments.hpp"
#include "main/commands/page_event.hpp"
#include "main/shell/bridge_script.hpp"
#include "main/shell/embedded_files.hpp"
#include "main/shell/file_dialog.hpp"
#include "main/shell/glib_ptr.hpp"
#include "main/shell/page_request.hpp"
#include "main/shell/page_store.hpp"
#include "main/shell/relaunch.hpp"
#include "main/shell/shell_paths.hpp"
#include "main/shell/updater.hpp"

namespace baydock::shell {

namespace json = common::json;

Result<ShellOptions> read_shell_options(int argc, char** argv) {
    ShellOptions options;
    for (int i = 0; i < argc; ++i) options.argv.emplace_back(argv[i]);
    bool needs_automation = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        auto value = [&](std::string_view name) -> Result<std::string> {
            if (i + 1 >= argc) return fail(fmt::format("{} needs a value", name));
            return std::string(argv[++i]);
        };
        if (arg == "--automation") {
            options.automation = true;
        } else if (arg == "--data-dir") {
            auto v = value(arg);
            if (!v) return fail(v.error());
            options.data_dir = *v;
            needs_automation = true;
        } else if (arg == "--update-endpoint") {
            auto v = value(arg);
            if (!v) return fail(v.error());
            options.update_endpoint = *v;
            needs_automation = true;
        } else if (arg == "--update-key") {
            auto v = value(arg);
            if (!v) return fail(v.error());
            options.update_key = *v;
            needs_automation = true;
        } else if (arg == "--real-relaunch") {
            options.real_relaunch = true;
            needs_automation = true;
        }
        // Anything else is GTK's (--display, --gtk-debug...), which gtk_init takes.
    }
    if (needs_automation && !options.automation)
        return fail("--data-dir, --update-endpoint, --update-key and --real-relaunch are test options and need "
                    "--automation");
    return options;
}

namespace {

// Work for the main loop, handed over from any thread and run in order.
class MainQueue {
public:
    void post(std::function<void()> job) {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        if (scheduled_) return;
        scheduled_ = true;
        GOwned<GSource, g_source_unref> source(g_idle_source_new());
        g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
        g_source_set_callback(source.get(), &MainQueue::drain, this, nullptr);
        g_source_attach(source.get(), nullptr);
    }

private:
    static gboolean drain(gpointer self_ptr) {
        auto* self = static_cast<MainQueue*>(self_ptr);
        std::deque<std::function<void()>> jobs;
        {
            std::lock_guard lock(self->mutex_);
            jobs.swap(self->jobs_);
            self->scheduled_ = false;
        }
        for (auto& job : jobs) job();
        return G_SOURCE_REMOVE;
    }

    std::mutex mutex_;
    std::deque<std::function<void()>> jobs_;
    bool scheduled_ = false;
};

// One page call waiting for its answer. Lives on the main thread: whoever holds it
// elsewhere only passes it back through the queue.
class PendingReply {
public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(g_object_ref_owned(context)) {}

    // `wire` is the reply object's JSON text: {"ok": value} or {"err": text}.
    void answer(const std::string& wire) {
        GObjectPtr<JSCValue> value(jsc_value_new_from_json(context_.get(), wire.c_str()));
        if (!value)
            value.reset(jsc_value_new_from_json(context_.get(), R"({"err":"the program's answer is not valid JSON"})"));
        webkit_script_message_reply_return_value(reply_.get(), value.get());
    }

private:
    GOwned<WebKitScriptMessageReply, webkit_script_message_reply_unref> reply_;
    GObjectPtr<JSCContext> context_;
};

std::string ok_wire(std::string_view json_value) { return fmt::format(R"({{"ok":{}}})", json_value); }
std::string err_wire(std::string_view json_string) { return fmt::format(R"({{"err":{}}})", json_string); }
std::string json_string(std::string_view text) { return json::Ordered(std::string(text)).dump(); }

// The command layer's responder over a pending page reply.
class PageResponder final : public commands::Responder {
public:
    PageResponder(std::shared_ptr<PendingReply> pending, MainQueue& queue) : pending_(std::move(pending)), queue_(queue) {}
    ~PageResponder() override {
        // The last reference must go on the main thread.
        queue_.post([pending = std::move(pending_)] {});
    }
    void resolve(std::string json_value) override { send(ok_wire(json_value)); }
    void reject(std::string json_value) override { send(err_wire(json_value)); }

private:
    void send(std::string wire) {
        queue_.post([pending = pending_, wire = std::move(wire)] { pending->answer(wire); });
    }
    std::shared_ptr<PendingReply> pending_;
    MainQueue& queue_;
};

// The end of a script the shell ran in the page: a page that is gone or not listening
// drops it; that is all.
void drop_script_result(GObject* view, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    GObjectPtr<JSCValue> value(webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error));
    GErrorPtr owned_error(error);
}

class ShellWindow;

class ShellApp final : public commands::WindowList {
public:
    void with_windows(const std::function<void(std::span<const std::shared_ptr<commands::Window>>)>& visit)
        const override {
        std::lock_guard lock(mutex_);
        visit(windows_);
    }
    void add(std::shared_ptr<commands::Window> window) {
        std::lock_guard lock(mutex_);
        windows_.push_back(std::move(window));
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<commands::Window>> windows_;
};

// The window "main" as the command layer sees it: which events its page listens for,
// and delivery of events into the page as JSON values.
class ShellWindow final : public commands::Window {
public:
    ShellWindow(std::string label, MainQueue& queue) : label_(std::move(label)), queue_(queue) {}

    std::string label() const override { return label_; }

    // The page listens to events of any source: the bridge registers no source.
    bool listens(std::string_view event, std::string_view) const override {
        std::lock_guard lock(mutex_);
        for (const auto& [name, id] : listeners_)
            if (name == event) return true;
        return false;
    }

    Result<void> deliver(std::string_view event, std::string_view source, std::string_view payload) override {
        if (closed_.load()) return fail("the window is closed");
        if (!g_utf8_validate(payload.data(), static_cast<gssize>(payload.size()), nullptr) ||
            !g_utf8_validate(event.data(), static_cast<gssize>(event.size()), nullptr) ||
            !g_utf8_validate(source.data(), static_cast<gssize>(source.size()), nullptr))
            return fail("the event is not UTF-8");
        queue_.post([this, e = std::string(event), s = std::string(source), p = std::string(payload)] {
            if (closed_.load() || !view_) return;
            // The three parts travel as string arguments and are parsed in the page:
            // nothing of them becomes script text.
            GVariantBuilder args;
            g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&args, "{sv}", "e", g_variant_new_string(e.c_str()));
            g_variant_builder_add(&args, "{sv}", "s", g_variant_new_string(s.c_str()));
            g_variant_builder_add(&args, "{sv}", "p", g_variant_new_string(p.c_str()));
            webkit_web_view_call_async_javascript_function(
                view_, "window.__ov_dispatch(JSON.parse(e), JSON.parse(s), JSON.parse(p));", -1,
                g_variant_builder_end(&args), nullptr, nullptr, nullptr, &drop_script_result, nullptr);
        });
        return {};
    }

    void set_view(WebKitWebView* view) { view_ = view; }
    void close() { closed_ = true; }

    void listen(const std::string& event, uint64_t id, bool on) {
        std::lock_guard lock(mutex_);
        if (on) {
            listeners_.insert({event, id});
        } else {
            listeners_.erase({event, id});
        }
    }
    // A new page load starts with no listeners.
    void forget_listeners() {
        std::lock_guard lock(mutex_);
        listeners_.clear();
    }

private:
    std::string label_;
    MainQueue& queue_;
    WebKitWebView* view_ = nullptr;  // main thread only
    std::atomic<bool> closed_{false};
    mutable std::mutex mutex_;
    std::set<std::pair<std::string, uint64_t>> listeners_;
};

bool is_page_uri(std::string_view uri) {
    std::string origin = kPageOrigin;
    return uri == origin || uri.starts_with(origin + "/");
}

GObjectPtr<GdkPixbuf> pixbuf_from(std::string_view path) {
    const EmbeddedFile* file = find_file(generated::shell_files(), path);
    if (!file) return nullptr;
    auto bytes = unpack(*file);
    if (!bytes) return nullptr;
    GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
    if (!gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes->data()), bytes->size(), nullptr) ||
        !gdk_pixbuf_loader_close(loader.get(), nullptr)) {
        gdk_pixbuf_loader_close(loader.get(), nullptr);
        return nullptr;
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
    return pixbuf ? g_object_ref_owned(pixbuf) : nullptr;
}

void free_object_list(GList* list) { g_list_free_full(list, g_object_unref); }

class DesktopShell {
public:
    explicit DesktopShell(ShellSetup setup) : setup_(std::move(setup)) {
        window_ = std::make_shared<ShellWindow>(setup_.context->window.label, queue_);
        app_ = std::make_shared<ShellApp>();
        app_->add(window_);
        csp_ = content_security_policy(kPageOrigin, setup_.context->analytics_origin);
    }

    Result<void> build() {
        const ShellContext& context = *setup_.context;
        GObjectPtr<WebKitWebsiteDataManager> data;
        std::optional<std::filesystem::path> base;
        std::filesystem::path cache;
        if (setup_.options.data_dir) {
            base = *setup_.options.data_dir;
            cache = *setup_.options.data_dir / "cache";
        } else if (!setup_.options.automation) {
            // Local storage (the page's preferences) is kept under the identifier.
            base = std::filesystem::path(g_get_user_data_dir()) / context.identifier;
            cache = std::filesystem::path(g_get_user_cache_dir()) / context.identifier;
        }
        if (base) {
            // Before WebKit opens the store: a damaged one it would replace silently.
            if (auto damage = check_page_store(*base / "localstorage")) store_damage_ = damage->text;
            data.reset(webkit_website_data_manager_new("base-data-directory", base->c_str(), "base-cache-directory",
                                                       cache.c_str(), nullptr));
        } else {
            data.reset(webkit_website_data_manager_new_ephemeral());
        }
        web_context_.reset(webkit_web_context_new_with_website_data_manager(data.get()));
        WebKitWebContext* web_context = web_context_.get();
        webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        webkit_web_context_register_uri_scheme(web_context, kPageScheme, &DesktopShell::serve_page, this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
        webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
        if (setup_.options.automation) {
            webkit_web_context_set_automation_allowed(web_context, TRUE);
            g_signal_connect(web_context, "automation-started", G_CALLBACK(&DesktopShell::automation_started), this);
        }

        content_.reset(webkit_user_content_manager_new());
        WebKitUserContentManager* content = content_.get();
        webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandlerName, nullptr);
        g_signal_connect(content, (std::string("script-message-with-reply-received::") + kMessageHandlerName).c_str(),
                         G_CALLBACK(&DesktopShell::page_message), this);
        const char* allow[] = {"ovapp://localhost/*", nullptr};
        GOwned<WebKitUserScript, webkit_user_script_unref> bridge(
            webkit_user_script_new(setup_.bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr));
        webkit_user_content_manager_add_script(content, bridge.get());

#ifdef NDEBUG
        gboolean inspector = FALSE;
#else
        gboolean inspector = TRUE;
#endif
        GObjectPtr<WebKitSettings> settings(webkit_settings_new_with_settings(
            // In automation the console reaches the tests, on the standard output.
            "enable-developer-extras", inspector, "enable-write-console-messages-to-stdout",
            setup_.options.automation ? TRUE : FALSE,
            "javascript-can-open-windows-automatically", FALSE, "allow-file-access-from-file-urls", FALSE,
            "allow-universal-access-from-file-urls", FALSE, "enable-back-forward-navigation-gestures", FALSE, nullptr));
        // The window's widget tree owns the view.
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                             content, "settings", settings.get(), "is-controlled-by-automation",
                                             setup_.options.automation ? TRUE : FALSE, nullptr));
        g_signal_connect(view_, "decide-policy", G_CALLBACK(&DesktopShell::decide_policy), this);
        g_signal_connect(view_, "create", G_CALLBACK(&DesktopShell::create_window), this);
        g_signal_connect(view_, "load-changed", G_CALLBACK(&DesktopShell::load_changed), this);
        g_signal_connect(view_, "close", G_CALLBACK(&DesktopShell::view_closed), this);
        g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&DesktopShell::web_process_terminated), this);
        window_->set_view(view_);

        window_widget_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GtkWindow* window = GTK_WINDOW(window_widget_);
        const WindowSettings& ws = context.window;
        gtk_window_set_title(window, ws.title.c_str());
        gtk_window_set_default_size(window, ws.width, ws.height);
        gtk_window_set_resizable(window, ws.resizable);
        gtk_window_set_decorated(window, ws.decorated);
        gtk_window_set_deletable(window, ws.closable);
        gtk_window_set_keep_above(window, ws.always_on_top);
        gtk_window_set_position(window, ws.centered ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
        GOwned<GList, free_object_list> icons;
        for (const char* name : {"/icons/32x32.png", "/icons/128x128.png", "/icons/128x128@2x.png"})
            if (auto icon = pixbuf_from(name)) icons.reset(g_list_append(icons.release(), icon.release()));
        gtk_window_set_icon_list(window, icons.get());
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_));
        g_signal_connect(window_widget_, "destroy", G_CALLBACK(&DesktopShell::window_destroyed), this);

        webkit_web_view_load_uri(view_, (std::string(kPageOrigin) + "/" + ws.content).c_str());
        if (ws.visible) {
            gtk_widget_show_all(window_widget_);
            if (ws.focused) gtk_window_present(window);
        }
        return {};
    }

private:
    // ---- the page's asset protocol ----

    static void serve_page(WebKitURISchemeRequest* request, gpointer self_ptr) {
        auto* self = static_cast<DesktopShell*>(self_ptr);
        std::string_view uri = webkit_uri_scheme_request_get_uri(request);
        PageResponse page = is_page_uri(uri)
                                ? page_response(self->setup_.context->page, webkit_uri_scheme_request_get_path(request))
                                : PageResponse{404, "text/plain; charset=utf-8", "404 Not Found\n"};
        gsize size = page.body.size();
        GOwned<GBytes, g_bytes_unref> bytes(g_bytes_new(page.body.data(), size));
        GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
        GObjectPtr<WebKitURISchemeResponse> response(
            webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
        webkit_uri_scheme_response_set_status(response.get(), page.status, page.status == 200 ? "OK" : "Not Found");
        webkit_uri_scheme_response_set_content_type(response.get(), page.content_type.c_str());
        GOwned<SoupMessageHeaders, soup_message_headers_unref> headers(
            soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
        soup_message_headers_append(headers.get(), "Content-Security-Policy", self->csp_.c_str());
        soup_message_headers_append(headers.get(), "X-Content-Type-Options", "nosniff");
        soup_message_headers_append(headers.get(), "Content-Type", page.content_type.c_str());
        soup_message_headers_append(headers.get(), "Cache-Control", "no-store");
        // The response takes the headers over.
        webkit_uri_scheme_response_set_http_headers(response.get(), headers.release());
        webkit_uri_scheme_request_finish_with_response(request, response.get());
    }

    // ---- navigation and windows ----

    static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer) {
        switch (type) {
            case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
                WebKitNavigationAction* action =
                    webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                // Only the page itself: a file dropped on the window, a link or a script
                // must not replace it with something that would get the bridge.
                if (uri && is_page_uri(uri)) {
                    webkit_policy_decision_use(decision);
                } else {
                    webkit_policy_decision_ignore(decision);
                }
                return TRUE;
            }
            case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
                webkit_policy_decision_ignore(decision);
                return TRUE;
            default:
                return FALSE;
        }
    }

    static GtkWidget* create_window(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

    static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self_ptr) {
        auto* self = static_cast<DesktopShell*>(self_ptr);
        if (event == WEBKIT_LOAD_COMMITTED) self->window_->forget_listeners();
        if (event == WEBKIT_LOAD_FINISHED && !self->reload_notice_.empty()) {
            // The person (or whoever reads the console) learns why the page started over.
            GVariantBuilder args;
            g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&args, "{sv}", "text", g_variant_new_string(self->reload_notice_.c_str()));
            webkit_web_view_call_async_javascript_function(self->view_, "console.warn(text);", -1,
                                                           g_variant_builder_end(&args), nullptr, nullptr, nullptr,
                                                           &drop_script_result, nullptr);
            self->reload_notice_.clear();
        }
    }

    // The page's web process ended under it (a crash, its memory limit): without a new
    // load the window would stay blank for good. Reloads are spaced, so a page that ends
    // its process as it loads does not spin.
    static void web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self_ptr) {
        auto* self = static_cast<DesktopShell*>(self_ptr);
        if (!self->view_) return;
        const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                   ? "it crashed"
                          : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it exceeded its memory limit"
                                                                                 : "it was terminated";
        self->reload_notice_ = fmt::format("[shell] The page's web process ended ({}); the page was reloaded.", why);
        auto since = std::chrono::steady_clock::now() - self->last_reload_;
        auto wait = since >= kReloadSpacing ? std::chrono::milliseconds(0)
                                            : std::chrono::ceil<std::chrono::milliseconds>(kReloadSpacing - since);
        g_timeout_add(static_cast<guint>(wait.count()), &DesktopShell::reload_page, self);
    }

    static gboolean reload_page(gpointer self_ptr) {
        auto* self = static_cast<DesktopShell*>(self_ptr);
        if (self->view_) {
            self->last_reload_ = std::chrono::steady_clock::now();
            webkit_web_view_load_uri(self->view_,
                                     (std::string(kPageOrigin) + "/" + self->setup_.context->window.content).c_str());
        }
        return G_SOURCE_REMOVE;
    }

    // window.close() in the page, or WebDriver closing its window: the program ends as
    // if the user had closed it.
    static void view_closed(WebKitWebView*, gpointer self_ptr) {
        auto* self = static_cast<DesktopShell*>(self_ptr);
        if (self->window_widget_) gtk_widget_destroy(self->window_widget_);
    }

    static void window_destroyed(GtkWidget*, gpointer self_ptr) {
        auto* self = static_cast<DesktopShell*>(self_ptr);
        // The program ends with _exit once the loop stops, so nothing else would remove
        // the file of an update still downloading.
        self->update_files_->remove_all();
        self->window_->close();
        self->window_->set_view(nullptr);
        self->window_widget_ = nullptr;
        self->view_ = nullptr;
        gtk_main_quit();
    }

    // ---- automation ----

    static void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self_ptr) {
        auto* self = static_cast<DesktopShell*>(self_ptr);
        const ShellContext& context = *self->setup_.context;
        GOwned<WebKitApplicationInfo, webkit_application_info_unref> info(webkit_application_info_new());
        webkit_application_info_set_name(info.get(), context.product_name.c_str());
        webkit_application_info_set_version(info.get(), static_cast<guint64>(context.version.major),
                                            static_cast<guint64>(context.version.minor),
                                            static_cast<guint64>(context.version.patch));
        webkit_automation_session_set_application_info(session, info.get());
        g_signal_connect(session, "create-web-view", G_CALLBACK(&DesktopShell::automation_web_view), self);
    }

    // The session drives the one window there is.
    static WebKitWebView* automation_web_view(WebKitAutomationSession*, gpointer self_ptr) {
        return static_cast<DesktopShell*>(self_ptr)->view_;
    }

    // ---- the bridge ----

    static gboolean page_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                 gpointer self_ptr) {
        auto* self = static_cast<DesktopShell*>(self_ptr);
        auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
        const char* uri = self->view_ ? webkit_web_view_get_uri(self->view_) : nullptr;
        if (!uri || !is_page_uri(uri)) {
            pending->answer(err_wire(json_string("call refused: it does not come from the program's page")));
            return TRUE;
        }
        GCharPtr text(jsc_value_to_json(message, 0));
        auto request = read_page_request(text ? std::string_view(text.get()) : std::string_view("undefined"),
                                         self->setup_.invoke_key);
        if (!request) {
            pending->answer(err_wire(json_string(request.error())));
            return TRUE;
        }
        self->handle(std::move(*request), std::move(pending));
        return TRUE;
    }

    std::unique_ptr<commands::Reply> make_reply(std::shared_ptr<PendingReply> pending) {
        return std::make_unique<commands::Reply>(std::make_unique<PageResponder>(std::move(pending), queue_));
    }

    commands::WindowHandle handle_of_window() const { return {window_, app_}; }

    using Reply = std::unique_ptr<commands::Reply>;

    static void answer(commands::Reply& reply, Result<json::Ordered> value) {
        if (value) {
            reply.resolve(*value);
        } else {
            reply.reject(value.error());
        }
    }

    // The shell's own calls, answered here; every other name goes to the command layer.
    struct ShellCall {
        std::string_view name;
        bool automation_only;  // a test seam: outside automation the name is unknown
        void (DesktopShell::*run)(const PageRequest&, Reply);
    };

    void handle(PageRequest request, std::shared_ptr<PendingReply> pending) {
        static constexpr ShellCall kShellCalls[] = {
            {"shell.event.listen", false, &DesktopShell::listen_call},
            {"shell.event.unlisten", false, &DesktopShell::listen_call},
            {"shell.path.downloadDir", false, &DesktopShell::download_dir_call},
            {"shell.path.join", false, &DesktopShell::join_call},
            {"shell.dialog.open", false, &DesktopShell::open_dialog},
            {"shell.app.relaunch", false, &DesktopShell::relaunch_call},
            {"shell.updater.check", false, &DesktopShell::updater_call},
            {"shell.updater.install", false, &DesktopShell::updater_call},
            {"shell.storage.state", false, &DesktopShell::storage_state_call},
            {"shell.test.answerDialog", true, &DesktopShell::answer_dialog_call},
        };
        auto reply = make_reply(std::move(pending));
        for (const auto& call : kShellCalls) {
            if (call.name != request.command || (call.automation_only && !setup_.options.automation)) continue;
            (this->*call.run)(request, std::move(reply));
            return;
        }
        // The command layer answers everything else, its "not found" included.
        setup_.invoke(commands::Invocation{
            .command = std::move(request.command),
            .args = std::move(request.args),
            .window = handle_of_window(),
            .reply = std::move(reply),
        });
    }

    void listen_call(const PageRequest& request, Reply reply) {
        std::string event;
        uint64_t id = 0;
        json::Field fields[] = {json::required("event", event), json::required("id", id)};
        if (auto ok = commands::read_arguments(request.command, request.args.root(), fields); !ok)
            return answer(*reply, fail(ok.error()));
        window_->listen(event, id, request.command == "shell.event.listen");
        answer(*reply, json::Ordered(nullptr));
    }

    void download_dir_call(const PageRequest&, Reply reply) {
        auto dir = download_dir();
        answer(*reply, dir ? Result<json::Ordered>(json::Ordered(*dir)) : fail(dir.error()));
    }

    void join_call(const PageRequest& request, Reply reply) {
        std::vector<std::string> parts;
        json::Field fields[] = {json::required("parts", parts)};
        if (auto ok = commands::read_arguments(request.command, request.args.root(), fields); !ok)
            return answer(*reply, fail(ok.error()));
        auto joined = join_paths(parts);
        answer(*reply, joined ? Result<json::Ordered>(json::Ordered(*joined)) : fail(joined.error()));
    }

    void relaunch_call(const PageRequest&, Reply reply) { answer(*reply, relaunch()); }

    // What the shell found wrong with the page's store as the program started: null, or
    // {"reset": text}. The same for every load of the page in this run.
    void storage_state_call(const PageRequest&, Reply reply) {
        answer(*reply, store_damage_ ? json::Ordered{{"reset", *store_damage_}} : json::Ordered(nullptr));
    }

    void updater_call(const PageRequest& request, Reply reply) {
        run_updater(request.command == "shell.updater.install", std::move(reply));
    }

    void answer_dialog_call(const PageRequest& request, Reply reply) {
        std::optional<std::string> path;
        json::Field fields[] = {json::optional("answer", path)};
        if (auto ok = commands::read_arguments(request.command, request.args.root(), fields); !ok)
            return answer(*reply, fail(ok.error()));
        dialog_answers_.push_back(std::move(path));
        answer(*reply, json::Ordered(nullptr));
    }

    void open_dialog(const PageRequest& request, Reply reply) {
        DialogOptions options;
        json::Field fields[] = {json::optional("directory", options.directory), json::optional("title", options.title),
                                json::optional("filters", options.filters)};
        if (auto ok = commands::read_arguments(request.command, request.args.root(), fields); !ok) {
            reply->reject(ok.error());
            return;
        }
        std::shared_ptr<commands::Reply> shared(std::move(reply));
        auto done = [shared](std::optional<std::string> path) {
            shared->resolve(path ? json::Ordered(*path) : json::Ordered(nullptr));
        };
        // WebDriver cannot press a GTK dialog's buttons: in automation mode a queued
        // answer stands in for the person.
        if (setup_.options.automation && !dialog_answers_.empty()) {
            auto path = std::move(dialog_answers_.front());
            dialog_answers_.pop_front();
            done(std::move(path));
            return;
        }
        open_file_dialog(GTK_WINDOW(window_widget_), options, std::move(done));
    }

    Result<json::Ordered> relaunch() {
        if (setup_.options.automation && !setup_.options.real_relaunch) {
            // A test must keep its session: say what would have been started instead.
            json::Ordered args = json::Ordered::array();
            for (size_t i = 1; i < setup_.options.argv.size(); ++i) args.push_back(setup_.options.argv[i]);
            auto payload = json::to_compact_text(json::Ordered{{"args", std::move(args)}});
            if (payload) commands::send_page_event(handle_of_window(), "shell-relaunch", *payload);
            return json::Ordered(nullptr);
        }
        // A download still running would leave its file behind: the exec ends it.
        update_files_->remove_all();
        auto relaunched = relaunch_program(setup_.options.argv);
        return fail(relaunched.error());
    }

    UpdaterSettings updater_settings() const {
        const ShellContext& context = *setup_.context;
        UpdaterSettings settings;
        settings.endpoint = setup_.options.update_endpoint.value_or(context.updater.endpoints.front());
        settings.current_version = context.version.text();
        settings.public_key_base64 = setup_.options.update_key.value_or(context.updater.public_key);
        settings.files = update_files_;
        settings.platform = update_platform();
        std::error_code ec;
        std::string program = std::filesystem::read_symlink("/proc/self/exe", ec).string();
        // After an update that was not followed by a relaunch the running file is gone
        // and the kernel names it "... (deleted)"; the update goes where it stood.
        constexpr std::string_view deleted = " (deleted)";
        if (program.ends_with(deleted)) program.resize(program.size() - deleted.size());
        settings.program = program;
        return settings;
    }

    void run_updater(bool install, std::unique_ptr<commands::Reply> reply) {
        auto runtime = setup_.runtime();
        if (!runtime) {
            reply->reject(runtime.error());
            return;
        }
        auto window = handle_of_window();
        auto settings = updater_settings();
        std::shared_ptr<commands::Reply> shared(std::move(reply));
        // Nobody waits for the task: its answer goes to the page when it ends.
        (void)(*runtime)->spawn([install, window, settings, shared] {
            if (!install) {
                auto offer = check_for_update(settings);
                if (!offer) {
                    shared->reject(offer.error());
                } else if (!*offer) {
                    shared->resolve(json::Ordered(nullptr));
                } else {
                    shared->resolve(json::Ordered{
                        {"version", (*offer)->version}, {"body", (*offer)->body}, {"date", (*offer)->date}});
                }
                return;
            }
            auto status = [&](std::string_view word, const json::Ordered& error) {
                auto payload = json::to_compact_text(json::Ordered{{"status", std::string(word)}, {"error", error}});
                if (payload) commands::send_page_event(window, "update-status", *payload);
            };
            auto installed = install_update(settings, [&](std::string_view word) { status(word, nullptr); });
            if (installed) {
                shared->resolve(json::Ordered(nullptr));
            } else {
                status("ERROR", installed.error());
                shared->reject(installed.error());
            }
        });
    }

    ShellSetup setup_;
    MainQueue queue_;
    std::shared_ptr<ShellWindow> window_;
    std::shared_ptr<ShellApp> app_;
    std::string csp_;
    std::deque<std::optional<std::string>> dialog_answers_;
    std::shared_ptr<UpdateFiles> update_files_ = std::make_shared<UpdateFiles>();
    static constexpr std::chrono::seconds kReloadSpacing{2};
    std::chrono::steady_clock::time_point last_reload_{};
    std::string reload_notice_;
    std::optional<std::string> store_damage_;
    GObjectPtr<WebKitWebContext> web_context_;
    GObjectPtr<WebKitUserContentManager> content_;
    WebKitWebView* view_ = nullptr;
    GtkWidget* window_widget_ = nullptr;
};

}  // namespace

Result<void> run_desktop_shell(ShellSetup setup, int& argc, char**& argv) {
    g_set_prgname(setup.context->identifier.c_str());
    g_set_application_name(setup.context->product_name.c_str());
    // The web process paints the page on the CPU. WebKit's GPU painting keeps textures and
    // shaders in a cache that fills with use, and where GL is software (a virtual machine,
    // a remote desktop, Xvfb) that cache is the web process's own memory: 20 builds
    // through the page grew it by a tenth, painted on the CPU by 3 % (295 to 303 MiB),
    // and it starts about 45 MiB smaller. The page draws nothing (canvas, video, 3D)
    // that needs a GPU.
    // Read by the web process when it starts; a value of the user's own stays.
    g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
    if (!gtk_init_check(&argc, &argv)) return fail("cannot open the display");
    // The shell lives until the process ends: events and answers may still be on their
    // way from worker threads when the loop stops.
    auto* shell = new DesktopShell(std::move(setup));
    if (auto built = shell->build(); !built) return built;
    gtk_main();
    return {};
}

}  // namespace baydock::shell
