// Xvfb, WebKitWebDriver and a small WebDriver client over libcurl.
#include "support/desktop_rig.hpp"

#include <curl/curl.h>
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "common/process.hpp"

namespace baydock::test {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A file that cannot be read, such as a /proc entry whose process has just exited, yields an empty
// string rather than an error.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// This is the libcurl write callback. Returning the full byte count tells curl that everything was
// consumed; any other value would abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// One HTTP request to the driver on 127.0.0.1.
std::pair<long, std::string> http(const std::string& method, const std::string& url, const std::string& body,
                                  std::chrono::seconds timeout) {
    CURL* curl = curl_easy_init();
    if (!curl) throw std::runtime_error("curl_easy_init failed");
    std::string answer;
    // The header list has to stay alive until curl_easy_perform returns, so it is freed only after
    // the request.
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // "*" bypasses any proxy configured in the environment, so loopback requests reach the driver
    // directly.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    // CUSTOMREQUEST sets the verb, and the body is attached for every method except GET. A DELETE
    // therefore sends an empty body of size 0.
    if (method != "GET") {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    // The status stays 0 when no response arrived.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    // Only transport failures, such as a timeout, throw here. HTTP error statuses are returned for
    // the caller to judge.
    if (rc != CURLE_OK) throw std::runtime_error(fmt::format("WebDriver {} {}: {}", method, url, curl_easy_strerror(rc)));
    return {status, answer};
}

}  // namespace

Xvfb::Xvfb() {
    auto log = dir_ / "xvfb.log";
    // -displayfd 1: Xvfb picks a free display and writes its number to standard output.
    process_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                                 "-noreset"},
        log);
    // Polls Xvfb's log for the display number it writes on standard output. The wait ends early if
    // Xvfb exits.
    bool up = wait_until(
        [&] {
            std::string text = slurp(log.string());
            auto nl = text.find('\n');
            if (nl == std::string::npos) return !process_->running();
            // The first line that is a number alone.
            std::istringstream lines(text);
            for (std::string line; std::getline(lines, line);)
                if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
                    // A line of "99" makes the display ":99".
                    display_ = ":" + line;
                    return true;
                }
            return !process_->running();
        },
        10s);
    // Throws both on a timeout and when Xvfb exited without writing a number, with the log
    // attached.
    if (!up || display_.empty()) throw std::runtime_error("Xvfb did not start: " + slurp(log.string()));
}

// Lists the direct children of parent by scanning each numeric /proc entry. The stat line is read
// from after the last ')' because the command name may itself contain spaces or parentheses. For
// "1234 (Web Content) S 1200 ...", the state is S and the ppid is 1200.
std::vector<pid_t> child_pids(pid_t parent) {
    std::vector<pid_t> pids;
    DIR* proc = opendir("/proc");
    if (!proc) return pids;
    while (dirent* entry = readdir(proc)) {
        std::string name = entry->d_name;
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = slurp("/proc/" + name + "/stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent) pids.push_back(static_cast<pid_t>(std::stol(name)));
    }
    closedir(proc);
    return pids;
}

// VmHWM is the peak resident size in KiB. For "VmHWM:\t  51234 kB", stoull skips the blanks and
// stops at the space, giving 51234. A missing process or line gives 0.
uint64_t peak_rss_kib(pid_t pid) {
    std::istringstream status(slurp(fmt::format("/proc/{}/status", pid)));
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
    return 0;
}

std::string process_name(pid_t pid) {
    // The kernel ends comm with a newline, which is stripped so the name compares equal.
    std::string name = slurp(fmt::format("/proc/{}/comm", pid));
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

// HOME and XDG_CONFIG_HOME point at the given folders. Each proxy variable, in both spellings,
// gets an empty value in the map.
void keep_to_own_home(std::map<std::string, std::string>& env, const std::filesystem::path& home,
                      const std::filesystem::path& config) {
    env["HOME"] = home.string();
    env["XDG_CONFIG_HOME"] = config.string();
    for (const char* proxy : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        env[proxy] = "";
}

DesktopSession::DesktopSession(const Xvfb& display, DesktopOptions options) {
    port_ = free_tcp_port();
    auto env = options.env;
    // DISPLAY always overwrites the caller's value. The GTK variables below use try_emplace, so a
    // value the caller set wins.
    env["DISPLAY"] = display.display();
    // No desktop session bus or accessibility bus under Xvfb: GTK must not wait for them.
    env.try_emplace("NO_AT_BRIDGE", "1");
    env.try_emplace("GTK_A11Y", "none");
    env.try_emplace("GDK_BACKEND", "x11");
    driver_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"WebKitWebDriver", fmt::format("--port={}", port_)}, dir_ / "driver.log", env);
    // Returns once the driver's port accepts connections, or throws with the driver's log after 10
    // s.
    if (!wait_for_tcp(port_, 10s)) throw std::runtime_error("WebKitWebDriver did not start: " + driver_->log());

    json args = json::array({"--automation"});
    for (const auto& arg : options.args) args.push_back(arg);
    // The page checks for updates at start: unless a test serves updates itself, that
    // check goes to a closed loopback port, never to the built-in host.
    if (options.closed_update_endpoint &&
        std::find(options.args.begin(), options.args.end(), "--update-endpoint") == options.args.end()) {
        args.push_back("--update-endpoint");
        args.push_back("https://127.0.0.1:1/baydock-update.json");
    }
    // No browserName: the driver would compare it with the program's own name.
    json capabilities = {{"capabilities",
                          {{"alwaysMatch",
                            {{"webkitgtk:browserOptions", {{"binary", options.program.string()}, {"args", args}}}}}}}};
    // The new-session call hangs when the program cannot open a display: bound it.
    auto [status, answer] = http("POST", url("/session"), capabilities.dump(), options.start_timeout);
    json reply = json::parse(answer, nullptr, false);
    if (status != 200 || reply.is_discarded() || !reply["value"].contains("sessionId"))
        throw std::runtime_error(fmt::format("no WebDriver session ({}): {}\n{}", status, answer, driver_->log()));
    session_ = reply["value"]["sessionId"].get<std::string>();
    // Finds the program among the driver's children by comm name, which the kernel truncates to 15
    // characters, hence substr(0, 15). The last match wins.
    for (pid_t pid : child_pids(driver_->pid()))
        if (process_name(pid) == options.program.filename().string().substr(0, 15)) program_pid_ = pid;
    // The WebDriver script timeout is given in milliseconds: 60 s.
    command("POST", "/timeouts", {{"script", 60000}});
}

// end() may throw, and a destructor must not, so errors are swallowed. The program's processes are
// captured before waiting, because once the program ends program_processes returns nothing and its
// children could no longer be found. Anything still alive after 5 s is killed.
DesktopSession::~DesktopSession() {
    try {
        end();
    } catch (...) {
    }
    auto leftovers = program_processes();
    wait_until([&] { return !program_running(); }, 5s);
    for (pid_t pid : program_processes()) ::kill(pid, SIGKILL);
    for (pid_t pid : leftovers) ::kill(pid, SIGKILL);
    driver_.reset();  // stops the driver's process group, the program's included
}

// Returns nothing when the program's pid is unknown or it has ended. Otherwise it returns the
// program and its direct children, one level deep.
std::vector<pid_t> DesktopSession::program_processes() const {
    std::vector<pid_t> pids;
    if (program_pid_ <= 0 || !program_running()) return pids;
    pids.push_back(program_pid_);
    for (pid_t child : child_pids(program_pid_)) pids.push_back(child);
    return pids;
}

bool DesktopSession::program_running() const {
    if (program_pid_ <= 0) return false;
    std::string stat = slurp(fmt::format("/proc/{}/stat", program_pid_));
    auto close = stat.rfind(')');
    // A zombie has ended; its parent (the driver) reaps it when it likes.
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

std::string DesktopSession::url(const std::string& path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

std::string DesktopSession::driver_log() const { return driver_ ? driver_->log() : std::string(); }

void DesktopSession::end() {
    if (session_.empty()) return;
    // The id is cleared before the request, so a failing DELETE is never repeated by the
    // destructor or a second call.
    std::string id = std::exchange(session_, "");
    http("DELETE", url("/session/" + id), "", 30s);
}

json DesktopSession::command(const std::string& method, const std::string& path, const json& body,
                             std::chrono::seconds timeout) {
    if (session_.empty()) throw std::runtime_error("the WebDriver session has ended");
    // A null body becomes nothing for GET and "{}" for other methods.
    std::string text = body.is_null() ? (method == "GET" ? "" : "{}") : body.dump();
    auto [status, answer] = http(method, url("/session/" + session_ + path), text, timeout);
    json reply = json::parse(answer, nullptr, false);
    if (reply.is_discarded()) throw std::runtime_error(fmt::format("WebDriver answered {}: {}", status, answer));
    if (status != 200) {
        // What the driver, and the program it started, printed up to the failure.
        std::string log = driver_log();
        // Keeps the last 6000 characters. A 10000-character log keeps characters 4000 onward,
        // prefixed with "...".
        if (log.size() > 6000) log = "..." + log.substr(log.size() - 6000);
        throw std::runtime_error(fmt::format("WebDriver {} {}: {}\n{}", method, path, reply.dump(), log));
    }
    return reply["value"];
}

json DesktopSession::execute(const std::string& script, const json& args) {
    return command("POST", "/execute/sync", {{"script", script}, {"args", args}});
}

json DesktopSession::execute_async(const std::string& script, const json& args) {
    // The async endpoint passes a completion callback as the last argument, and the added line
    // binds it to done. The 90 s HTTP limit is longer than the 60 s script timeout set at session
    // start.
    return command("POST", "/execute/async",
                   {{"script", "const done = arguments[arguments.length - 1];\n" + script}, {"args", args}}, 90s);
}

// The result arrives as {ok} or {err}. undefined becomes null because JSON would otherwise drop
// the ok key entirely.
json DesktopSession::invoke(const std::string& command_name, const json& args) {
    return execute_async(
        "window.__ov.invoke(arguments[0], arguments[1]).then((ok) => done({ok: ok === undefined ? null : ok}), "
        "(err) => done({err}));",
        json::array({command_name, args}));
}

bool DesktopSession::wait_ready(std::chrono::milliseconds timeout) {
    bool ready = false;
    wait_until(
        [&] {
            // Failures while the page is still loading count as not ready instead of ending the
            // wait.
            try {
                ready = execute("return document.documentElement.dataset.ovReady || null;") == "1";
            } catch (const std::exception&) {
                ready = false;
            }
            // A program that ended will never be ready.
            return ready || !program_running();
        },
        timeout);
    return ready;
}

// Decodes base64 by hand. Each character adds 6 bits to acc, and a byte is emitted whenever 8 are
// pending. '=' and other characters are skipped. For "TQ==": T=19, Q=16, acc=1232, bits=12, which
// emits (1232>>4)&0xff = 77, 'M'.
std::string DesktopSession::screenshot_png() {
    json value = command("GET", "/screenshot");
    std::string base64 = value.get<std::string>();
    std::string out;
    int bits = 0;
    uint32_t acc = 0;
    for (char c : base64) {
        int v = c >= 'A' && c <= 'Z'   ? c - 'A'
                : c >= 'a' && c <= 'z' ? c - 'a' + 26
                : c >= '0' && c <= '9' ? c - '0' + 52
                : c == '+'             ? 62
                : c == '/'             ? 63
                                       : -1;
        if (v < 0) continue;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    return out;
}

// A failure to start xdotool throws, while a non-zero exit does not. Only trailing newlines and
// spaces are trimmed, so several ids stay one per line.
std::string xdotool(const std::string& display, std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    auto ran = common::run_process({.argv = args, .env_overrides = {{"DISPLAY", display}}});
    if (!ran) throw std::runtime_error(ran.error());
    // A search that finds nothing ends with status 1 and prints nothing: the caller looks
    // at what it printed.
    std::string out = ran->stdout_bytes;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

RealKeys::RealKeys(DesktopSession& session, const Xvfb& display) : session_(session), display_(display.display()) {
    wait_until(
        [&] {
            // The anchored regex requires the title to be exactly that text, not merely to contain
            // it.
            window_ = xdotool(display_, {"search", "--onlyvisible", "--name", "^Orvane Baydock$"});
            return !window_.empty();
        },
        30s);
    // Keeps the first id when several windows match. After a timeout window_ is empty, which
    // throws.
    window_ = window_.substr(0, window_.find('\n'));
    if (window_.empty()) throw std::runtime_error("the program's window is not on the display");
}

// Reads the page's key-up count before sending the key, so the wait below sees only this press.
// The listener is installed once per page load.
void RealKeys::press(const std::string& key) {
    // What the page has seen: the keys that went up (not the modifiers), counted from the
    // page's start; a reloaded page counts afresh.
    const int seen = session_
                         .execute(R"(
        if (window.__ovKeysUp === undefined) {
          window.__ovKeysUp = 0;
          addEventListener("keyup", (e) => {
            if (!["Shift", "Control", "Alt", "Meta"].includes(e.key)) window.__ovKeysUp++;
          }, true);
        }
        return window.__ovKeysUp;)")
                         .get<int>();
    // --sync waits until the window has focus. --clearmodifiers lifts held modifiers while the key
    // is sent.
    xdotool(display_, {"windowfocus", "--sync", window_});
    xdotool(display_, {"key", "--clearmodifiers", key});
    bool up = wait_until([&] { return session_.execute("return window.__ovKeysUp;").get<int>() > seen; }, 30s);
    if (!up) throw std::runtime_error(fmt::format("the page never saw the key {} go up", key));
}

// Writes a SQLite local-storage file directly. The single row's value is 11 << 19 = 5767168 "x"
// characters in UTF-16LE, which is 11534336 bytes. The character count is returned.
size_t write_store_over_quota(const std::filesystem::path& data_dir) {
    const auto store = data_dir / "localstorage" / "ovapp_localhost_0.localstorage";
    std::filesystem::create_directories(store.parent_path());
    constexpr size_t kChars = size_t{11} << 19;  // 11 MiB of UTF-16
    auto made = common::run_process({.argv = {"python3", "-c", R"py(import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB NOT NULL ON CONFLICT FAIL)")
db.execute("INSERT INTO ItemTable VALUES (?, ?)", ("ov_builder_console_backlog", ("x" * int(sys.argv[2])).encode("utf-16-le")))
db.commit()
)py", store.string(), std::to_string(kChars)}});
    if (!made || !made->status.success())
        throw std::runtime_error("cannot write the store: " + (made ? made->stderr_bytes : made.error()));
    return kChars;
}

// Finds viewable windows whose title is exactly title. Tree lines look like 0x400007 "title": ...,
// and the first word is the id. Each candidate is then checked with xwininfo -id for IsViewable
// and its Width and Height.
std::vector<XWindow> mapped_windows_named(const std::string& display, const std::string& title) {
    std::vector<XWindow> found;
    TempDir dir("bd-xw");
    auto run = [&](std::vector<std::string> argv) {
        auto log = dir / "out.txt";
        // The old output file is removed so that one run never reads the previous run's text.
        std::filesystem::remove(log);
        {
            BackgroundProcess p(std::move(argv), log, {{"DISPLAY", display}});
            wait_until([&] { return !p.running(); }, 10s);
        }
        return slurp(log.string());
    };
    std::istringstream tree(run({"xwininfo", "-root", "-tree"}));
    std::string quoted = "\"" + title + "\":";
    for (std::string line; std::getline(tree, line);) {
        auto at = line.find(quoted);
        if (at == std::string::npos) continue;
        std::istringstream words(line);
        std::string id;
        words >> id;
        std::string info = run({"xwininfo", "-id", id});
        if (info.find("Map State: IsViewable") == std::string::npos) continue;
        XWindow window{id};
        std::istringstream lines(info);
        for (std::string l; std::getline(lines, l);) {
            // "  Width: 1280" gives 1280. stoi stops at the first character that is not a digit.
            if (auto p = l.find("Width: "); p != std::string::npos) window.width = std::stoi(l.substr(p + 7));
            if (auto p = l.find("Height: "); p != std::string::npos) window.height = std::stoi(l.substr(p + 8));
        }
        found.push_back(window);
    }
    return found;
}

}  // namespace baydock::test
