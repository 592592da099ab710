// Start-up of the desktop program under Xvfb: the time from the program's exec to the
// page's ready mark, and the peak memory of the program and its web process, median of
// several starts; beside WebKitGTK's own MiniBrowser showing the same page over loopback
// HTTP. Goal: the first render within 1.5 s on this machine.
//
//   desktop_startup_bench [--runs N]     (default 5; CTest runs the default once)
//
// Each start goes through WebKitWebDriver (that is how the ready mark is seen); the exec
// time is the process's own start time from /proc, so the driver's set-up is not counted.
// The figure is an upper bound by the polling interval (10 ms) and one WebDriver round trip.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/desktop_rig.hpp"
#include "support/release_server.hpp"

namespace {

using namespace baydock::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

double boot_seconds_now() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// When the process was exec'd, in seconds since boot (clock-tick resolution).
double exec_seconds(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    // Field 22 of the whole line is the 20th after the command name.
    for (int i = 0; i < 20 && fields >> field; ++i) {
    }
    return std::stod(field) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Start {
    double seconds = 0;      // exec to ready mark
    double program_mib = 0;  // peak resident memory
    double web_mib = 0;
    double network_mib = 0;
};

std::optional<Start> start_once(const Xvfb& display, const fs::path& program, const std::string& navigate_to) {
    DesktopOptions options;
    options.program = program;
    options.closed_update_endpoint = navigate_to.empty();  // only ov-baydock takes its test options
    DesktopSession session(display, options);
    if (session.program_pid() <= 0) return std::nullopt;
    double exec = exec_seconds(session.program_pid());
    if (!navigate_to.empty()) session.command("POST", "/url", {{"url", navigate_to}});
    bool ready = wait_until(
        [&] {
            try {
                return session.execute("return document.documentElement.dataset.ovReady || null;") == "1";
            } catch (const std::exception&) {
                return false;
            }
        },
        20s);
    if (!ready) return std::nullopt;
    Start start;
    start.seconds = boot_seconds_now() - exec;
    std::this_thread::sleep_for(500ms);  // let the first frames settle before reading the peaks
    start.program_mib = static_cast<double>(peak_rss_kib(session.program_pid())) / 1024.0;
    for (pid_t child : child_pids(session.program_pid())) {
        std::string name = process_name(child);
        if (name.starts_with("WebKitWebProces")) start.web_mib += static_cast<double>(peak_rss_kib(child)) / 1024.0;
        if (name.starts_with("WebKitNetworkPr")) start.network_mib += static_cast<double>(peak_rss_kib(child)) / 1024.0;
    }
    return start;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Summary {
    std::string name;
    std::vector<Start> starts;
    double seconds() const {
        std::vector<double> v;
        for (const auto& s : starts) v.push_back(s.seconds);
        return median(v);
    }
    double memory(double Start::*field) const {
        std::vector<double> v;
        for (const auto& s : starts) v.push_back(s.*field);
        return median(v);
    }
};

Summary measure(const std::string& name, const Xvfb& display, const fs::path& program, const std::string& url,
                int runs) {
    Summary summary{name, {}};
    for (int i = 0; i < runs; ++i) {
        auto start = start_once(display, program, url);
        if (!start) break;  // one that never gets ready will not on the next try either
        summary.starts.push_back(*start);
    }
    return summary;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));

    Xvfb display;
    fs::path ours = fs::path(BAYDOCK_BINARY_DIR) / "ov-baydock";
    Summary program = measure("ov-baydock", display, ours, "", runs);
    if (program.starts.empty()) {
        std::fprintf(stderr, "desktop_startup_bench: ov-baydock never reached its ready mark\n");
        return 1;
    }

    // The same page, served over loopback HTTP to WebKitGTK's own browser.
    ReleaseServer server;
    for (const auto& entry : fs::recursive_directory_iterator(BAYDOCK_PAGE_DIR)) {
        if (!entry.is_regular_file()) continue;
        std::string path = "/" + fs::relative(entry.path(), BAYDOCK_PAGE_DIR).generic_string();
        std::ifstream in(entry.path(), std::ios::binary);
        server.put(path, std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
        // Module scripts need a JavaScript type.
        std::string ext = entry.path().extension().string();
        std::string type = ext == ".js" ? "text/javascript" : ext == ".css" ? "text/css" : ext == ".html" ? "text/html" : "";
        if (!type.empty()) server.set(path, {.content_type = type});
    }
    fs::path minibrowser = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
    Summary baseline{"MiniBrowser", {}};
    if (fs::exists(minibrowser)) baseline = measure("MiniBrowser", display, minibrowser, server.url("/index.html"), runs);

    std::printf("desktop start-up under Xvfb, median of %zu starts (exec to the page's ready mark):\n",
                program.starts.size());
    std::printf("  ov-baydock   %.3f s   goal 1.5 s: %s\n", program.seconds(),
                program.seconds() <= 1.5 ? "met" : "NOT met");
    if (!baseline.starts.empty())
        std::printf("  MiniBrowser  %.3f s   (same page over loopback HTTP; ratio ov-baydock/MiniBrowser %.2f)\n",
                    baseline.seconds(), program.seconds() / baseline.seconds());
    std::printf("peak resident memory (median):\n");
    std::printf("  ov-baydock   program %.0f MiB + web process %.0f MiB = %.0f MiB (network process %.0f MiB)\n",
                program.memory(&Start::program_mib), program.memory(&Start::web_mib),
                program.memory(&Start::program_mib) + program.memory(&Start::web_mib),
                program.memory(&Start::network_mib));
    if (!baseline.starts.empty())
        std::printf("  MiniBrowser  program %.0f MiB + web process %.0f MiB = %.0f MiB (network process %.0f MiB)\n",
                    baseline.memory(&Start::program_mib), baseline.memory(&Start::web_mib),
                    baseline.memory(&Start::program_mib) + baseline.memory(&Start::web_mib),
                    baseline.memory(&Start::network_mib));
    return 0;
}
