// The real desktop program under Xvfb, driven by WebKitWebDriver through its automation
// mode: a display per test program, a driver per session, and every process stopped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_support.hpp"

namespace baydock::test {

// An Xvfb server on a display number it chose itself (-displayfd), so parallel test
// programs never collide. Throws when it does not come up within ten seconds.
class Xvfb {
public:
    Xvfb();
    const std::string& display() const { return display_; }  // ":N"

private:
    TempDir dir_{"bd-x"};
    std::unique_ptr<BackgroundProcess> process_;
    std::string display_;
};

// The processes whose parent is `parent`.
std::vector<pid_t> child_pids(pid_t parent);
// The peak resident set (VmHWM) of a process in KiB, 0 when it is gone.
uint64_t peak_rss_kib(pid_t pid);
// The process name (comm) of a process, "" when it is gone.
std::string process_name(pid_t pid);

struct DesktopOptions {
    std::filesystem::path program = std::filesystem::path(BAYDOCK_BINARY_DIR) / "ov-baydock";
    std::vector<std::string> args;              // after --automation
    // ov-baydock's update check goes to a closed loopback port unless `args` name an
    // endpoint; off for another browser.
    bool closed_update_endpoint = true;
    std::map<std::string, std::string> env;     // for the driver and so the program
    std::chrono::seconds start_timeout{60};
};

// What a program under test is to see of its user: `home` and `config` of its own (no
// setting of the person running the tests reaches it) and no proxy (every request of a
// test stays on loopback).
void keep_to_own_home(std::map<std::string, std::string>& env, const std::filesystem::path& home,
                      const std::filesystem::path& config);

// One WebDriver session of the program. The constructor starts a driver on its own port
// and opens the session (which starts the program); the destructor ends the session,
// then kills whatever of the program and its web processes is still there, and the
// driver. Throws std::runtime_error on a session that does not open.
class DesktopSession {
public:
    DesktopSession(const Xvfb& display, DesktopOptions options = {});
    ~DesktopSession();
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    pid_t program_pid() const { return program_pid_; }
    // The program's own processes (it and its WebKit processes) while they run.
    std::vector<pid_t> program_processes() const;
    bool program_running() const;

    // One WebDriver command; the answer's "value". Throws on a transport failure or a
    // WebDriver error.
    nlohmann::json command(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr,
                           std::chrono::seconds timeout = std::chrono::seconds(60));
    nlohmann::json execute(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
    // The script ends by calling done(value), its last argument.
    nlohmann::json execute_async(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
    // window.__ov.invoke in the page: {"ok": value} or {"err": text}.
    nlohmann::json invoke(const std::string& command, const nlohmann::json& args = nlohmann::json::object());

    // Waits until the page has set its ready mark; false when the program ended first,
    // or (a bound so that the wait ends, no guess at a machine's speed) after `timeout`.
    bool wait_ready(std::chrono::milliseconds timeout = std::chrono::seconds(180));
    // A PNG of the page as WebDriver takes it.
    std::string screenshot_png();

    // What the driver and the program it started wrote (in automation mode the page's
    // console goes to the program's standard output).
    std::string driver_log() const;

    // Ends the session; the program's window is closed by it.
    void end();

private:
    std::string url(const std::string& path) const;

    TempDir dir_{"bd-wd"};
    uint16_t port_ = 0;
    std::unique_ptr<BackgroundProcess> driver_;
    std::string session_;
    pid_t program_pid_ = -1;
};

// xdotool on `display`; its standard output, trimmed (empty for a search that found
// nothing). Throws when it cannot be run.
std::string xdotool(const std::string& display, std::vector<std::string> args);

// Real key events into the program's window: xdotool sends them through the X server as
// a keyboard does, so the page meets what a person's keys give WebKitGTK (Shift+Tab as
// the key "Unidentified" with the code "Tab"), where WebDriver's key actions are made up
// inside WebKit. Each press returns once the page has seen its key go up.
class RealKeys {
public:
    RealKeys(DesktopSession& session, const Xvfb& display);
    // An xdotool key name or chord: "Tab", "shift+Tab", "Return", "Escape", "Left",
    // "Page_Down". Throws when the page did not see it within 30 seconds.
    void press(const std::string& key);
    const std::string& window() const { return window_; }

private:
    DesktopSession& session_;
    std::string display_;
    std::string window_;
};

// A web view data folder whose store for the page is over WebKit's quota (11 MiB of one
// item an earlier version, or a hand, could leave), so that every write of the page is
// refused; returns the item's length in UTF-16 characters.
size_t write_store_over_quota(const std::filesystem::path& data_dir);

// The X window ids of the mapped top-level windows titled `title`, with their sizes.
struct XWindow {
    std::string id;
    int width = 0;
    int height = 0;
};
std::vector<XWindow> mapped_windows_named(const std::string& display, const std::string& title);

}  // namespace baydock::test
