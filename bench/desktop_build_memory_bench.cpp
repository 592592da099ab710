// Memory of the desktop program's web process over repeated builds: the real program
// under Xvfb builds a full release to an ISO through its page again and again, against
// the loopback release server and the docker rig (small images). The web process's
// resident memory after the first build and after the last is printed with their ratio.
// Goal: the 20th build within 10% of the first, so a day of builds does not grow the
// window's memory without end.
//
//   BAYDOCK_BENCH_BUILDS=20 desktop_build_memory_bench     (default 2; CTest runs the default)
//
// WebKitWebDriver sets the form up; the builds are then clicked by the page itself, one
// after the other, and nothing talks to the page while they run (see kBuildLoop). Each
// reading is taken while the page rests after a build: the least of a few readings a
// short time apart, so a collection that is just running does not count.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/archive_maker.hpp"
#include "support/desktop_rig.hpp"
#include "support/docker_rig.hpp"
#include "support/page_driver.hpp"
#include "support/release_server.hpp"
#include "support/test_support.hpp"

namespace {

using namespace baydock::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The resident set (VmRSS) of a process in KiB, 0 when it is gone.
uint64_t rss_kib(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmRSS:")) return std::strtoull(line.c_str() + 6, nullptr, 10);
    return 0;
}

pid_t web_process(const DesktopSession& session) {
    for (pid_t child : child_pids(session.program_pid()))
        if (process_name(child).starts_with("WebKitWebProces")) return child;
    return -1;
}

// The page runs the builds itself, as a person clicking would: WebDriver's own work in
// the page (each command it sends runs a script there) would be measured with it
// otherwise. After each build has ended the page asks for the stable channel's version,
// a request the release server logs, and waits: that request tells this side to read
// the memory of a page at rest.
const char* const kBuildLoop = R"(
    const builds = arguments[0], rest = arguments[1];
    const ended = () => {
      if (document.querySelector("[data-build]").disabled) return null;
      if (document.querySelector("[data-success-box]")) return "success";
      return document.querySelector("[data-failure-text]")?.textContent ?? null;
    };
    window.__benchOutcomes = [];
    (async () => {
      for (let i = 0; i < builds; i++) {
        document.querySelector("[data-build]").click();
        const outcome = await new Promise((resolve) => {
          const observer = new MutationObserver(() => {
            const value = ended();
            if (value !== null) { observer.disconnect(); resolve(value); }
          });
          observer.observe(document.body, {subtree: true, childList: true, attributes: true, characterData: true});
        });
        window.__benchOutcomes.push(outcome);
        await window.__ov.invoke("query_releases", {channel: "stable", customVersion: null, proxy: null}).catch(() => {});
        if (outcome !== "success") return;
        await new Promise((resolve) => setTimeout(resolve, rest));
      }
    })();
    return null;)";

double settled_mib(pid_t pid) {
    std::this_thread::sleep_for(1500ms);
    uint64_t least = UINT64_MAX;
    for (int i = 0; i < 5; ++i) {
        least = std::min(least, rss_kib(pid));
        std::this_thread::sleep_for(200ms);
    }
    return static_cast<double>(least) / 1024.0;
}

}  // namespace

int main() {
    int builds = 2;
    if (const char* text = std::getenv("BAYDOCK_BENCH_BUILDS")) builds = std::max(1, std::atoi(text));

    try {
        auto& rig = DockerRig::shared();
        const auto core = rig.seed_image(rig.unique_repository("core"), "1", "core service");
        const auto worker = rig.seed_image(rig.unique_repository("worker"), "1", "analytics worker");
        ReleaseServer server;
        server.put("/latest-stable.txt", "7.2.0\n");
        // Some bytes besides the compose file, sent in small pieces, so each download
        // reports its progress many times, as a real one does.
        const std::string archive = "/releases/7.2.0/orvane-bundle-7.2.0.tar.gz";
        server.put(archive,
                   archive_bytes({file_entry("docker-compose.yml",
                                             fmt::format("services:\n  core:\n    image: {}\n"
                                                         "  worker:\n    image: {}\n    profiles: [analytics]\n",
                                                         core.ref, worker.ref)),
                                  file_entry("image-digests.tsv", fmt::format("{}\t{}\n{}\t{}\n", core.ref, core.digest,
                                                                              worker.ref, worker.digest)),
                                  file_entry("notes.bin", noise(2 << 20))}));

        TempDir home("bd-mem-home");
        TempDir work("bd-mem");
        DesktopOptions options;
        options.env = rig.environment();
        keep_to_own_home(options.env, home.path(), home / "config");
        options.env["OV_RELEASE_BASE_URL"] = server.base_url();

        Xvfb display;
        DesktopSession session(display, options);
        if (!session.wait_ready()) throw std::runtime_error("the page never set its ready mark");
        PageDriver page(session);
        if (page.wait_for("document.querySelector('[data-profile=analytics]')?.getAttribute('aria-pressed')", 60s) !=
            "true")
            throw std::runtime_error("the stable release's profiles never loaded");
        const pid_t web = web_process(session);
        if (web <= 0) throw std::runtime_error("no web process");
        const double at_start = settled_mib(web);

        session.invoke("shell.test.answerDialog", {{"answer", (work / "media").string()}});
        page.click("[data-browse]");
        page.click("[data-format=iso]");
        server.set(archive, {.chunk_size = 16384});

        const size_t marks = server.requests_for("/latest-stable.txt").size();
        std::vector<double> after;
        const auto started = std::chrono::steady_clock::now();
        session.execute(kBuildLoop, nlohmann::json::array({builds, 4000}));
        for (int i = 1; i <= builds; ++i) {
            if (!wait_until([&] { return server.requests_for("/latest-stable.txt").size() >= marks + i; }, 300s))
                throw std::runtime_error(fmt::format(
                    "build {} did not end within 300 s; the page shows: {}", i,
                    session.execute("return [document.querySelector('[data-run-status]')?.textContent ?? null, "
                                    "[...document.querySelectorAll('[data-console] > div')].slice(-3).map((d) => d.textContent)];")
                        .dump()));
            after.push_back(settled_mib(web));
            auto outcome = session.execute("return window.__benchOutcomes[arguments[0]] ?? null;", nlohmann::json::array({i - 1}));
            if (outcome != "success") throw std::runtime_error(fmt::format("build {} did not succeed: {}", i, outcome.dump()));
            std::fprintf(stderr, "build %d: web process %.1f MiB\n", i, after.back());
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

        std::printf("web process resident memory over %d builds to an ISO through the page (%.1f s each):\n", builds,
                    seconds / builds);
        std::printf("  page shown, before any build  %.1f MiB\n", at_start);
        std::printf("  after build 1                 %.1f MiB\n", after.front());
        std::printf("  after build %-3d               %.1f MiB\n", builds, after.back());
        const double ratio = after.back() / after.front();
        std::printf("  ratio build %d / build 1: %.3f   goal 1.10: %s\n", builds, ratio, ratio <= 1.10 ? "met" : "NOT met");
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "desktop_build_memory_bench: %s\n", error.what());
        return 1;
    }
}
