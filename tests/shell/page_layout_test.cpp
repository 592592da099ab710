// The page's layout in all 33 languages in the engine it ships in: the real desktop
// program under Xvfb, driven by WebKitWebDriver, brought to every view and state that
// shows buttons, and measured in each language by the probe the browser tests use
// (ui/e2e/support/layout-probe.js). WebKitGTK draws its fonts with other metrics than
// Chromium, so a text that fits there may not fit here. Real states throughout: the
// loopback release server, the docker rig, a build held in its download and then
// finished, an upload to a closed port, an update offered over HTTPS, and a store the
// program found damaged (its notice above every state).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "main/shell/updater.hpp"
#include "support/archive_maker.hpp"
#include "support/desktop_rig.hpp"
#include "support/docker_rig.hpp"
#include "support/page_driver.hpp"
#include "support/release_server.hpp"
#include "support/test_support.hpp"
#include "support/tls.hpp"
#include "shell/layout_walk.hpp"

namespace baydock::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class PageLayoutTest : public testing::Test {
protected:
    void SetUp() override {
        auto& rig = DockerRig::shared();
        core_ = rig.seed_image(rig.unique_repository("core"), "1", "core service");
        auto service = [&](const std::string& name, const std::string& profile) {
            return fmt::format("  {}:\n    image: {}\n", name, core_.ref) +
                   (profile.empty() ? "" : fmt::format("    profiles: [{}]\n", profile));
        };
        const std::string archive = archive_bytes(
            {file_entry("docker-compose.yml", "services:\n" + service("core", "") + service("worker", "analytics") +
                                                  service("store", "storage") + service("watch", "monitoring")),
             file_entry("image-digests.tsv", fmt::format("{}\t{}\n", core_.ref, core_.digest)),
             // Enough bytes that a held download is still downloading.
             file_entry("notes.bin", noise(24 * 1024))});
        // Every channel has a version (a candidate counts only when its release exists),
        // so the quick picks read their longest.
        for (const char* version : {"5.0.0", "5.1.0-rc12", "5.3.0-rc104"})
            releases_.put(fmt::format("/releases/{0}/orvane-bundle-{0}.tar.gz", version), archive);
        releases_.put("/latest-stable.txt", "5.0.0\n");
        releases_.put("/dist-tags/stable@rc.json", R"({"version":"5.1.0-rc12"})");
        releases_.put("/latest-beta.txt", "5.2.0-beta3\n");
        releases_.put("/dist-tags/beta@rc.json", R"({"version":"5.3.0-rc104"})");
        // An update offered at start (the toast) and to the check in Preferences.
        updates_.put("/baydock-update.json",
                     json{{"version", "0.2.0"},
                          {"notes", "Faster ISO mastering"},
                          {"pub_date", "2025-06-01T12:00:00Z"},
                          {"platforms",
                           {{shell::update_platform(),
                             {{"url", updates_.url("/ov-baydock-0.2.0")}, {"signature", "not used by a check"}}}}}}
                         .dump());
    }

    DesktopOptions options() const {
        DesktopOptions o;
        o.env = DockerRig::shared().environment();
        fs::create_directories(home_ / "Downloads");
        keep_to_own_home(o.env, home_.path(), home_ / "config");
        o.env["OV_RELEASE_BASE_URL"] = releases_.base_url();
        o.env["SSL_CERT_FILE"] = certs_.ca_file().string();
        // A store the program finds damaged as it starts: the notice that the settings
        // were reset stands above every state.
        write_text(data_ / "localstorage" / "ovapp_localhost_0.localstorage", std::string(4096, '\x5a'));
        o.args = {"--update-endpoint", updates_.url("/baydock-update.json"), "--data-dir", data_.path().string()};
        return o;
    }

    SeededImage core_;
    ReleaseServer releases_;
    TestCertificates certs_;
    ReleaseServer updates_{&certs_};
    TempDir home_{"bd-layout-home"};
    TempDir work_{"bd-layout"};
    TempDir data_{"bd-layout-data"};
};

TEST_F(PageLayoutTest, KeepsEveryTextInsideItsBoxInEveryLanguage) {
    const fs::path inventory = work_ / "inventory.json";
    write_text(inventory, json{{"schema_version", 1},
                               {"kind", "ov-offline-inventory"},
                               {"version", "4.9.0"},
                               {"effective_profiles", {"analytics", "storage", "monitoring"}},
                               {"images", {{{"ref", core_.ref}, {"repo_digests", {core_.repository + "@" + core_.digest}}, {"id", "sha256:0"}}}}}
                              .dump());

    Xvfb display;
    DesktopSession session(display, options());
    ASSERT_TRUE(session.wait_ready());
    PageDriver page(session);
    const json languages = session.execute(
        "return [...document.querySelector('[data-sidebar-language]').options].map((o) => o.value);");
    ASSERT_EQ(languages.size(), 33u) << languages.dump();
    Walk walk(session, languages.get<std::vector<std::string>>());
    const std::string profiles_ready =
        "!document.querySelector('[data-profiles-loading]') && document.querySelectorAll('[data-profile]').length === 3 "
        "|| null";

    ASSERT_FALSE(page.wait_for(profiles_ready, 60s).is_null());
    ASSERT_TRUE(page.wait_for_element("[data-update-toast]", 30s));
    ASSERT_TRUE(page.wait_for_element("[data-store-notice=reset]", 30s));
    // A full build from a custom version, to parts: every input of the mode on screen.
    // Each change of the version loads the profiles again, after a pause.
    page.click("[data-channel=custom]");
    // First a version the server does not have: the query's failure box.
    page.type("#custom-version", "9.9.9");
    // The heading's button: the field's own may lie under the update toast.
    page.click("[data-fetch-latest]");
    ASSERT_TRUE(page.wait_for_element("[data-failure-box=query]", 30s));
    walk.state("a failed release query");
    page.type("#custom-version", "5.0.0");
    page.click("[data-channel=custom]");
    ASSERT_TRUE(page.wait_for_element("[data-profiles-loading]", 10s));
    ASSERT_FALSE(page.wait_for(profiles_ready, 60s).is_null());
    page.click("[data-format=chunked_iso]");
    walk.state("full build with the update toast");
    page.click("[data-update-toast] button");

    page.click("[data-profile=storage]");
    ASSERT_TRUE(page.wait_for_element("[data-storage-warning]", 10s));
    walk.state("storage warning", true);
    page.click("[data-storage-keep]");

    page.click("[data-mode-switch=patch]");
    ASSERT_TRUE(page.wait_for_element("[data-quick-pick='beta@rc']:not([disabled])", 10s));
    walk.state("patch build without inventory");
    session.invoke("shell.test.answerDialog", {{"answer", inventory.string()}});
    page.click("[data-choose-inventory]");
    ASSERT_TRUE(page.wait_for_element("[data-inventory-loaded]", 30s));
    walk.state("patch build with an inventory");

    // A build held in its download, then let go to its end.
    page.click("[data-mode-switch=full]");
    ASSERT_TRUE(page.wait_for_element("[data-profiles-loading]", 10s));
    ASSERT_FALSE(page.wait_for(profiles_ready, 60s).is_null());
    page.click("[data-format=chunked_iso]");
    const fs::path hold = work_ / "download.hold";
    write_text(hold, "");
    releases_.set("/releases/5.0.0/orvane-bundle-5.0.0.tar.gz", {.chunk_size = 512, .hold_file = hold.string()});
    page.click("[data-build]");
    ASSERT_TRUE(page.wait_for_element("[data-run-progress]", 60s));
    walk.state("a running build");
    fs::remove(hold);
    json outcome = page.wait_for(
        "document.querySelector('[data-success-box]') ? 'success' : "
        "(document.querySelector('[data-failure-text]')?.textContent ?? null)",
        300s);
    ASSERT_EQ(outcome, "success");
    releases_.clear_switches();
    ASSERT_TRUE(page.wait_for_element("[data-parts] li", 10s));
    walk.state("a finished build");

    // An upload that fails at once: a closed loopback port.
    page.click("[data-nav=sftp]");
    page.type("input[name=host]", "127.0.0.1");
    page.type("input[name=port]", std::to_string(free_tcp_port()));
    page.type("input[name=username]", "operator");
    page.type("input[name=password]", "secret");
    ASSERT_FALSE(page.wait_for("!document.querySelector('[data-start-upload]').disabled || null", 10s).is_null())
        << session.execute("return [...document.querySelectorAll('[data-view=sftp] input')].map((i) => i.name + '=' + i.value);").dump();
    page.click("[data-start-upload]");
    ASSERT_TRUE(page.wait_for_element("[data-upload-error]", 30s));
    walk.state("sftp with a failed upload");

    page.click("[data-open-preferences]");
    page.click("[data-check-now]");
    ASSERT_TRUE(page.wait_for_element("[data-update-panel]", 30s));
    walk.state("preferences with an update found", true);

    EXPECT_EQ(walk.problems(), std::vector<std::string>{});
}

}  // namespace
}  // namespace baydock::test
