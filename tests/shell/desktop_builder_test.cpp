// One full build to an ISO in the real desktop program under Xvfb, clicked through the
// page's Release Builder with WebKitWebDriver: the loopback release server, the docker
// rig's engine and registry, and the ISO tool the program finds.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/process.hpp"
#include "support/archive_maker.hpp"
#include "support/desktop_rig.hpp"
#include "support/docker_rig.hpp"
#include "support/release_server.hpp"
#include "support/test_support.hpp"

namespace baydock::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// What a person does in the window: find an element by its CSS selector and click it.
class Page {
public:
    explicit Page(DesktopSession& session) : session_(session) {}

    void click(const std::string& css) {
        json found = session_.command("POST", "/element", {{"using", "css selector"}, {"value", css}});
        ASSERT_TRUE(found.is_object() && !found.empty()) << css << ": " << found.dump();
        const std::string id = found.begin().value().get<std::string>();
        session_.command("POST", fmt::format("/element/{}/click", id), json::object());
    }

    // The value of `expression` once it is neither null nor false, within `timeout`.
    json wait_for(const std::string& expression, std::chrono::seconds timeout) {
        json value = nullptr;
        wait_until(
            [&] {
                value = session_.execute("return " + expression + ";");
                return !value.is_null() && value != false;
            },
            timeout);
        return value;
    }

private:
    DesktopSession& session_;
};

TEST(DesktopBuilder, BuildsAFullReleaseToAnIsoThroughThePage) {
    auto& rig = DockerRig::shared();
    ReleaseServer server;
    const auto core = rig.seed_image(rig.unique_repository("core"), "1", "core service");
    const auto worker = rig.seed_image(rig.unique_repository("worker"), "1", "analytics worker");
    server.put("/latest-stable.txt", "7.2.0\n");
    server.put("/releases/7.2.0/orvane-bundle-7.2.0.tar.gz",
               archive_bytes({file_entry("docker-compose.yml",
                                         fmt::format("services:\n  core:\n    image: {}\n"
                                                     "  worker:\n    image: {}\n    profiles: [analytics]\n",
                                                     core.ref, worker.ref)),
                              file_entry("image-digests.tsv", fmt::format("{}\t{}\n{}\t{}\n", core.ref, core.digest,
                                                                          worker.ref, worker.digest))}));

    TempDir home("bd-home");
    TempDir work("bd-dwork");
    DesktopOptions options;
    options.env = rig.environment();
    keep_to_own_home(options.env, home.path(), home / "config");
    options.env["OV_RELEASE_BASE_URL"] = server.base_url();

    Xvfb display;
    DesktopSession session(display, options);
    ASSERT_TRUE(session.wait_ready());
    Page page(session);

    // The stable channel's version is chosen at start and its profiles come selected.
    EXPECT_EQ(page.wait_for("document.querySelector('[data-profile=analytics]')?.getAttribute('aria-pressed')", 60s),
              "true");
    const fs::path folder = work / "media";
    session.invoke("shell.test.answerDialog", {{"answer", folder.string()}});
    page.click("[data-browse]");
    EXPECT_EQ(page.wait_for(fmt::format("document.querySelector('#workspace-path').value === {} || null",
                                        json(folder.string()).dump()),
                            10s),
              true);
    page.click("[data-format=iso]");
    // The download is held after its first bytes until the running shot is taken: the
    // rest of the build can take less time than a screenshot.
    const fs::path hold = work / "hold";
    write_text(hold, "");
    server.set("/releases/7.2.0/orvane-bundle-7.2.0.tar.gz", {.chunk_size = 64, .hold_file = hold.string()});
    page.click("[data-build]");

    // A shot while the build runs, to tell the finished picture from it. The pictures are
    // the page as WebKit paints it (WebDriver's screenshot): under Xvfb the X window's
    // pixels were seen to lag the page by a step or more.
    ASSERT_EQ(page.wait_for("document.querySelectorAll('[data-console] > div').length > 1 || null", 60s), true);
    const std::string running_png = session.screenshot_png();
    ASSERT_EQ(session.execute("return document.querySelector('[data-success-box]') === null;"), true)
        << "the build ended before the running shot";
    fs::remove(hold);

    json outcome = page.wait_for(
        "document.querySelector('[data-success-box]') ? 'success' : "
        "(document.querySelector('[data-failure-text]')?.textContent ?? null)",
        300s);
    ASSERT_EQ(outcome, "success");

    const fs::path iso = work / "media-offline.iso";
    EXPECT_EQ(session.execute("return document.querySelector('[data-output-path]').textContent;"), iso.string());
    EXPECT_EQ(session.execute("return [...document.querySelectorAll('[data-console] > div')].at(-1).textContent;"),
              fmt::format("[sys] Pipeline finished. ISO disc image finalized at {}", iso.string()));
    auto info = common::run_process({.argv = {"isoinfo", "-d", "-i", iso.string()}});
    ASSERT_TRUE(info && info->status.success());
    EXPECT_NE(info->stdout_bytes.find("Volume id: OV_OFFLINE_7_2_0\n"), std::string::npos) << info->stdout_bytes;
    EXPECT_TRUE(fs::exists(folder / "images.tar.gz"));

    // What a person sees: the finished build, once its success box is drawn: its text is
    // there, two frames have been painted since, and the picture is not the running one.
    EXPECT_NE(page.wait_for("document.querySelector('[data-success-box]')?.textContent.trim() || null", 10s), nullptr);
    session.execute("document.querySelector('[data-success-box]').scrollIntoView({block: 'center'}); return null;");
    session.execute_async("requestAnimationFrame(() => requestAnimationFrame(() => done(null)));");
    std::string finished;
    EXPECT_TRUE(wait_until([&] { return (finished = session.screenshot_png()) != running_png; }, 15s))
        << "the page's picture never left the running build";
    write_text(fs::path(BAYDOCK_BINARY_DIR) / "desktop-builder-window.png", finished);
}

// Closing the window while a build runs: the program stops what the build started
// before it ends, and the workspace keeps the bundle it held.
TEST(DesktopBuilder, ClosingTheWindowMidBuildStopsItsDockerAndKeepsTheLastBundle) {
    auto& rig = DockerRig::shared();
    ReleaseServer server;
    const auto core = rig.seed_image(rig.unique_repository("core"), "1", "core service");
    server.put("/latest-stable.txt", "7.3.0\n");
    server.put("/releases/7.3.0/orvane-bundle-7.3.0.tar.gz",
               archive_bytes({file_entry("docker-compose.yml", fmt::format("services:\n  core:\n    image: {}\n", core.ref)),
                              file_entry("image-digests.tsv", fmt::format("{}\t{}\n", core.ref, core.digest))}));

    TempDir home("bd-home");
    TempDir work("bd-dwork");
    TempDir standin_dir("bd-st");
    DockerStandin standin(standin_dir.path());
    const json real_docker = {{"command", "*"}, {"exec", "/usr/bin/docker"}};
    standin.set_rules({real_docker});
    DesktopOptions options;
    options.env = rig.environment();
    for (const auto& [name, value] : standin.environment()) options.env[name] = value;
    keep_to_own_home(options.env, home.path(), home / "config");
    options.env["OV_RELEASE_BASE_URL"] = server.base_url();

    Xvfb display;
    DesktopSession session(display, options);
    ASSERT_TRUE(session.wait_ready());
    const fs::path workspace = work / "media";
    const json request = {{"version", "7.3.0"}, {"stagingDir", workspace.string()}, {"profiles", {"all"}}};
    ASSERT_EQ(session.invoke("download_bundle", request), (json{{"ok", "Success"}}));
    const auto last = tree_contents(workspace);

    // The next build hangs in docker save until it is stopped.
    const fs::path saving = work / "saving";
    standin.set_rules({{{"command", "save"}, {"touch", saving.string()}, {"sleep", 60}}, real_docker});
    const size_t runs_before = standin.runs().size();
    session.execute(fmt::format("window.__ov.invoke('download_bundle', {}).catch(() => {{}}); return null;",
                                request.dump()));
    ASSERT_TRUE(wait_until([&] { return fs::exists(saving); }, 60s));
    ASSERT_TRUE(fs::exists(workspace)) << "the build's own folder is beside the workspace";

    session.command("DELETE", "/window");
    ASSERT_TRUE(wait_until([&] { return !session.program_running(); }, 30s));
    const auto runs = standin.runs();
    ASSERT_GT(runs.size(), runs_before);
    for (size_t i = runs_before; i < runs.size(); ++i) {
        const pid_t pid = runs[i].pid;
        EXPECT_TRUE(wait_until([&] { return !fs::exists(fmt::format("/proc/{}", pid)) ||
                                            read_text(fmt::format("/proc/{}/stat", pid)).find(") Z ") != std::string::npos; },
                               5s))
            << "docker " << runs[i].argv.front() << " (" << pid << ") outlived the window";
        ::kill(pid, SIGKILL);  // should it have: the test leaves nothing running
    }
    EXPECT_EQ(tree_contents(workspace), last);
    EXPECT_EQ(names_in(work.path()), (std::set<std::string>{"media", "saving"}));
}

}  // namespace
}  // namespace baydock::test
