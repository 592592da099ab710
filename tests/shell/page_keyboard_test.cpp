// The page by keyboard and by ear in the engine it ships in: the real desktop program
// under Xvfb, read through WebKitWebDriver and typed into with real key events (xdotool,
// through the X server as a keyboard's: WebKitGTK gives Shift+Tab another key than
// WebDriver's made-up events, and the page must keep it inside its dialogs all the same).
// Real states: a store over WebKit's quota and a damaged one, the loopback release server
// away and then back, a build the docker stand-in fails with a long account, and an
// OpenSSH sshd on loopback whose host key changed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/archive_maker.hpp"
#include "support/desktop_rig.hpp"
#include "support/docker_rig.hpp"
#include "support/page_driver.hpp"
#include "support/release_server.hpp"
#include "support/sshd.hpp"
#include "support/test_support.hpp"
#include "shell/layout_walk.hpp"

namespace baydock::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class PageKeyboardTest : public testing::Test {
protected:
    static void SetUpTestSuite() { display_ = new Xvfb(); }
    static void TearDownTestSuite() {
        delete display_;
        display_ = nullptr;
    }

    // A program with its own HOME that reaches the release server at `releases` (a port
    // where one may not listen yet) and the docker stand-in, whose `docker version` fails
    // with a long account of why.
    DesktopOptions options(const std::string& releases) {
        DesktopOptions o;
        o.env = docker_.environment();
        fs::create_directories(home_ / "home" / ".ssh");
        keep_to_own_home(o.env, home_ / "home", home_ / "config");
        o.env["OV_RELEASE_BASE_URL"] = releases;
        docker_.set_rules({{{"command", "version"},
                            {"stderr", "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. "},
                            {"stderr_repeat", 40},
                            {"exit", 1}}});
        return o;
    }

    // One release (5.0.0) whose compose file has the storage and analytics profiles, and a
    // stable and a release-candidate channel that point at releases.
    static void publish(ReleaseServer& server) {
        const std::string compose =
            "services:\n  core:\n    image: 127.0.0.1:1/test/core:1\n"
            "  store:\n    image: 127.0.0.1:1/test/store:1\n    profiles: [storage]\n"
            "  worker:\n    image: 127.0.0.1:1/test/worker:1\n    profiles: [analytics]\n";
        for (const char* version : {"5.0.0", "5.1.0-rc1"})
            server.put(fmt::format("/releases/{0}/orvane-bundle-{0}.tar.gz", version),
                       archive_bytes({file_entry("docker-compose.yml", compose)}));
        server.put("/latest-stable.txt", "5.0.0\n");
        server.put("/dist-tags/stable@rc.json", R"({"version":"5.1.0-rc1"})");
    }

    static Xvfb* display_;
    TempDir home_{"bd-keys"};
    TempDir docker_dir_{"bd-keys-dk"};
    DockerStandin docker_{docker_dir_.path()};
};

Xvfb* PageKeyboardTest::display_ = nullptr;

// What has the focus: "dialog " and a control's name or data attribute inside a dialog
// (an alert dialog too), the name or data attribute elsewhere, "body" when nothing has it.
const char* const kFocused = R"(
    const el = document.activeElement;
    if (!el || el === document.body) return "body";
    const named = el.getAttribute("name") || ([...el.attributes].find((a) => a.name.startsWith("data-")) || {}).name || el.tagName;
    return (el.closest("[role=dialog], [role=alertdialog]") ? "dialog " : "") + named;)";

// A store notice as a person and a screen reader meet it: its sentence and the words
// that say why, whether it is inside an alert region, and whether all of it is in the
// window.
const char* const kNotice = R"(
    const el = document.querySelector(`[data-store-notice=${arguments[0]}]`);
    if (!el) return null;
    const box = el.getBoundingClientRect();
    return {
      text: el.querySelector("p").textContent,
      why: el.querySelector("[data-store-notice-why]").textContent,
      whyLang: el.querySelector("[data-store-notice-why]").lang,
      alert: el.closest("[role=alert]") !== null,
      inWindow: box.top >= 0 && box.bottom <= innerHeight && box.left >= 0 && box.right <= innerWidth,
    };)";

// Where the document runs, and the sidebar's edges against the window's width.
const char* const kDirection = R"(
    const aside = document.querySelector("aside").getBoundingClientRect();
    return [document.documentElement.lang, document.documentElement.dir, getComputedStyle(document.body).direction,
            Math.round(aside.left), Math.round(aside.right), document.documentElement.clientWidth];)";

// The page switched to `language` through the sidebar's select, as a choice there does.
void switch_language(DesktopSession& session, PageDriver& page, const std::string& language) {
    session.execute(R"(
        const select = document.querySelector("[data-sidebar-language]");
        Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(select, arguments[0]);
        select.dispatchEvent(new Event("change", {bubbles: true}));
        return null;)",
                    json::array({language}));
    ASSERT_FALSE(page.wait_for(fmt::format("document.documentElement.lang === '{}' || null", language), 10s).is_null());
}

std::string focused(DesktopSession& session) { return session.execute(kFocused).get<std::string>(); }

// Presses `key` until `target` has the focus, at most `limit` times; false when it never did.
bool press_until(RealKeys& keys, DesktopSession& session, const std::string& key, const std::string& target, int limit = 60) {
    for (int i = 0; i < limit && focused(session) != target; ++i) keys.press(key);
    return focused(session) == target;
}

// Presses `key` until the script expression `holds` is true of the page, at most `limit`
// times; false when it never was.
bool press_until_true(RealKeys& keys, DesktopSession& session, const std::string& key, const std::string& holds,
                      int limit = 60) {
    auto now = [&] { return session.execute("return Boolean(" + holds + ");") == true; };
    for (int i = 0; i < limit && !now(); ++i) keys.press(key);
    return now();
}

// What has the focus after each press of `key`, `times` times.
std::vector<std::string> walk_keys(RealKeys& keys, DesktopSession& session, const std::string& key, int times) {
    std::vector<std::string> walked;
    for (int i = 0; i < times; ++i) {
        keys.press(key);
        walked.push_back(focused(session));
    }
    return walked;
}

std::vector<std::string> in_dialog(std::vector<std::string> names) {
    for (auto& name : names) name = "dialog " + name;
    return names;
}

void picture(DesktopSession& session, const std::string& name) {
    session.execute_async("requestAnimationFrame(() => requestAnimationFrame(() => done(null)));");
    write_text(fs::path(BAYDOCK_BINARY_DIR) / (name + ".png"), session.screenshot_png());
}

TEST_F(PageKeyboardTest, KeepsRealKeysInsideBothDialogsOnAStoreOverTheQuotaAndSaysItKeepsNothing) {
    ReleaseServer releases;
    publish(releases);
    TempDir data("bd-full-store");
    const size_t backlog = write_store_over_quota(data.path());
    DesktopOptions o = options(releases.base_url());
    o.args = {"--data-dir", data.path().string()};
    DesktopSession session(*display_, o);
    ASSERT_TRUE(session.wait_ready()) << "the page never became ready on a full store\n" << session.driver_log();
    PageDriver page(session);

    // Its writes were refused and said so, in the log and to the person: in an alert, in
    // view, with the store's own words; what the store held is all still there.
    EXPECT_TRUE(wait_until(
        [&] {
            return session.driver_log().find("Failed to save ov_builder_auto_update_check in local storage (kept in "
                                             "memory for this run): QuotaExceededError") != std::string::npos;
        },
        60s))
        << session.driver_log();
    EXPECT_EQ(session.execute("return [localStorage.getItem('ov_builder_auto_update_check'), "
                              "localStorage.getItem('ov_builder_console_backlog').length];"),
              json::array({nullptr, backlog}));
    ASSERT_TRUE(page.wait_for_element("[data-store-notice=refused]", 30s));
    json notice = session.execute(kNotice, json::array({"refused"}));
    EXPECT_EQ(notice["text"], "Settings cannot be kept: the storage for them is full or switched off. Changes last only "
                              "until the program closes.");
    EXPECT_TRUE(notice["why"].get<std::string>().starts_with("QuotaExceededError")) << notice.dump();
    EXPECT_EQ(notice["whyLang"], "en");
    EXPECT_EQ(notice["alert"], true);
    EXPECT_EQ(notice["inWindow"], true);

    // By real keys alone: Tab from the page's start to the gear, Enter opens Preferences
    // with the focus on its first control. Shift+Tab from there goes round to the last,
    // and both ways go round its eight controls, never to the page behind.
    RealKeys keys(session, *display_);
    ASSERT_TRUE(press_until(keys, session, "Tab", "data-open-preferences"));
    keys.press("Return");
    ASSERT_TRUE(page.wait_for_element("[role=dialog]", 10s));
    ASSERT_FALSE(page.wait_for("document.activeElement.matches('[data-close-preferences]') || null", 10s).is_null());
    const std::vector<std::string> order = {"data-close-preferences", "language",          "proxy",
                                            "autoUpdate",             "telemetry",         "data-check-now",
                                            "data-cancel-preferences", "data-save-preferences"};
    EXPECT_EQ(walk_keys(keys, session, "shift+Tab", 8),
              in_dialog({order[7], order[6], order[5], order[4], order[3], order[2], order[1], order[0]}));
    EXPECT_EQ(walk_keys(keys, session, "Tab", 9),
              in_dialog({order[1], order[2], order[3], order[4], order[5], order[6], order[7], order[0], order[1]}));
    picture(session, "page-keyboard-preferences");
    keys.press("Escape");
    EXPECT_TRUE(page.wait_for("!document.querySelector('[role=dialog]') || null", 10s).is_boolean());
    EXPECT_EQ(focused(session), "data-open-preferences");
    EXPECT_EQ(session.execute(kDirection), json::array({"en", "ltr", "ltr", 0, 224, 800}));

    // The storage warning, reached and answered by keys: an alert dialog described by
    // what would be lost; Shift+Tab and Tab go round its two buttons; Escape keeps
    // storage and gives the focus back to the chip.
    ASSERT_TRUE(page.wait_for_element("[data-profile=storage][aria-pressed=true]", 60s));
    ASSERT_TRUE(press_until_true(keys, session, "Tab", "document.activeElement.dataset.profile === 'storage'"));
    keys.press("Return");
    ASSERT_TRUE(page.wait_for_element("[role=alertdialog]", 10s));
    EXPECT_EQ(session.execute(R"(
        const d = document.querySelector("[role=alertdialog]");
        return [d.getAttribute("aria-modal"), document.getElementById(d.getAttribute("aria-labelledby")).textContent,
                document.getElementById(d.getAttribute("aria-describedby")).textContent.slice(0, 31)];)"),
              json::array({"true", "Disable object storage?", "Object storage (SeaweedFS) hold"}));
    ASSERT_FALSE(page.wait_for("document.activeElement.matches('[data-storage-keep]') || null", 10s).is_null());
    EXPECT_EQ(walk_keys(keys, session, "shift+Tab", 2), in_dialog({"data-storage-disable", "data-storage-keep"}));
    EXPECT_EQ(walk_keys(keys, session, "Tab", 2), in_dialog({"data-storage-disable", "data-storage-keep"}));
    picture(session, "page-keyboard-storage-warning");
    keys.press("Escape");
    EXPECT_TRUE(page.wait_for("!document.querySelector('[role=alertdialog]') || null", 10s).is_boolean());
    EXPECT_EQ(session.execute("return [document.activeElement.dataset.profile, document.activeElement.ariaPressed];"),
              json::array({"storage", "true"}));

    // The output format, a radio group: Tab reaches the chosen one, the arrows choose.
    ASSERT_TRUE(press_until_true(keys, session, "Tab", "document.activeElement.dataset.format"));
    EXPECT_EQ(session.execute("return document.activeElement.dataset.format;"), "iso");
    keys.press("Right");
    keys.press("Right");
    EXPECT_EQ(session.execute(R"(return [document.activeElement.dataset.format,
        [...document.querySelectorAll("[data-format]")].map((e) => e.getAttribute("aria-checked")).join()];)"),
              json::array({"folder", "true,false,false"}));

    // The read-only workspace path, reached by Tab: no focus ring offers it for typing,
    // its border shows where the focus is.
    const std::string border = "getComputedStyle(document.querySelector('#workspace-path')).borderColor";
    const json unfocused = session.execute("return " + border + ";");
    ASSERT_TRUE(press_until_true(keys, session, "Tab", "document.activeElement.id === 'workspace-path'"));
    EXPECT_EQ(session.execute("const s = getComputedStyle(document.activeElement); return [s.outlineStyle, s.boxShadow];"),
              json::array({"none", "none"}));
    EXPECT_NE(session.execute("return " + border + ";"), unfocused);

    // Arabic, chosen in the sidebar (its write refused too): right to left, the words of
    // Preferences and of the notice in Arabic, and the keys kept inside the dialog still.
    switch_language(session, page, "ar");
    EXPECT_EQ(session.execute(kDirection), json::array({"ar", "rtl", "rtl", 576, 800, 800}));
    notice = session.execute(kNotice, json::array({"refused"}));
    EXPECT_EQ(notice["text"], "لا يمكن الاحتفاظ بالإعدادات: مساحة تخزينها ممتلئة أو معطّلة. تبقى التغييرات فقط حتى يُغلق البرنامج.");
    EXPECT_EQ(notice["inWindow"], true);
    ASSERT_TRUE(press_until(keys, session, "Tab", "data-open-preferences"));
    keys.press("Return");
    ASSERT_TRUE(page.wait_for_element("[role=dialog]", 10s));
    EXPECT_EQ(session.execute(R"(
        const d = document.querySelector("[role=dialog]");
        return [getComputedStyle(d).direction, d.querySelector("[data-cancel-preferences]").textContent,
                d.querySelector("[data-updates] h3").textContent,
                d.querySelector("[data-close-preferences]").getAttribute("aria-label")];)"),
              json::array({"rtl", "إلغاء", "تحديثات التطبيق", "إغلاق"}));
    ASSERT_FALSE(page.wait_for("document.activeElement.matches('[data-close-preferences]') || null", 10s).is_null());
    EXPECT_EQ(walk_keys(keys, session, "shift+Tab", 2), in_dialog({order[7], order[6]}));
    EXPECT_EQ(walk_keys(keys, session, "Tab", 3), in_dialog({order[7], order[0], order[1]}));
    picture(session, "page-keyboard-ar-preferences");
    keys.press("Escape");
    EXPECT_TRUE(page.wait_for("!document.querySelector('[role=dialog]') || null", 10s).is_boolean());
    EXPECT_EQ(session.execute("return localStorage.getItem('ov_builder_preferred_language');"), nullptr);
}

TEST_F(PageKeyboardTest, TellsOfADamagedStoreShowsTheServerBackAndReadsOutAFailedBuild) {
    // The store is bytes that are no database; the release server is away at start.
    TempDir data("bd-damaged-store");
    const fs::path store = data / "localstorage" / "ovapp_localhost_0.localstorage";
    const std::string damaged(5000, '\x5a');
    write_text(store, damaged);
    const uint16_t port = free_tcp_port();
    DesktopOptions o = options(fmt::format("http://127.0.0.1:{}", port));
    o.args = {"--data-dir", data.path().string()};
    DesktopSession session(*display_, o);
    ASSERT_TRUE(session.wait_ready()) << session.driver_log();
    PageDriver page(session);

    // Told, in view and as an alert; the damaged bytes kept beside the new store, which
    // keeps what the page writes now.
    ASSERT_TRUE(page.wait_for_element("[data-store-notice=reset]", 30s));
    json notice = session.execute(kNotice, json::array({"reset"}));
    EXPECT_EQ(notice["text"], "Settings were reset to their defaults: the stored settings were damaged and could not be read.");
    EXPECT_EQ(notice["why"], fmt::format("{} could not be read (file is not a database); it was kept as {}.damaged",
                                         store.string(), store.string()));
    EXPECT_EQ(notice["alert"], true);
    EXPECT_EQ(notice["inWindow"], true);
    EXPECT_EQ(read_text(store.string() + ".damaged"), damaged);
    EXPECT_EQ(session.execute("return [localStorage.getItem('ov_builder_auto_update_check'), "
                              "document.querySelectorAll('[data-store-notice]').length];"),
              json::array({"true", 1}));

    // The four cards say the server is away; then it is back, and a fetch shows it on all
    // of them, with the version the button builds beside it.
    ASSERT_FALSE(page.wait_for("document.querySelectorAll('[data-channel-offline]').length === 4 || null", 60s).is_null());
    EXPECT_EQ(session.execute("return document.querySelector('[data-build-version]');"), nullptr);
    ReleaseServer releases(nullptr, port);
    publish(releases);
    page.click("[data-fetch-latest]");
    const std::string cards =
        "[...document.querySelectorAll('[data-channel]')].map((e) => e.querySelector('[data-channel-version], "
        "[data-channel-offline]')?.textContent ?? '').join()";
    EXPECT_FALSE(page.wait_for("(" + cards + ") === '5.0.0,5.1.0-rc1,Offline,Offline,' || null", 60s).is_null())
        << session.execute("return " + cards + ";");
    EXPECT_EQ(session.execute("return document.querySelector('[data-build-version]')?.textContent;"),
              "Version to build: 5.0.0");

    // A build that fails: read out as an alert, the focus on it; the console a named log
    // that the keys reach and scroll.
    ASSERT_TRUE(page.wait_for_element("[data-profile=storage]", 60s));
    page.click("[data-build]");
    ASSERT_TRUE(page.wait_for_element("[data-failure-box=pipeline]", 120s));
    EXPECT_EQ(session.execute(R"(
        const box = document.querySelector("[data-failure-box]");
        const log = document.querySelector("[data-console]");
        return [box.getAttribute("role"), box.querySelector("[data-failure-title]").textContent,
                document.querySelector("[data-run-announcer]").getAttribute("role"),
                log.getAttribute("role"), document.getElementById(log.getAttribute("aria-labelledby")).textContent,
                log.tabIndex, log.scrollHeight > log.clientHeight + 100];)"),
              json::array({"alert", "Pipeline Execution Failed", "status", "log", "Terminal Console Logs", 0, true}));
    EXPECT_EQ(focused(session), "data-failure-box");
    RealKeys keys(session, *display_);
    keys.press("shift+Tab");
    ASSERT_EQ(focused(session), "data-console");
    const std::string top = "document.querySelector('[data-console]').scrollTop";
    EXPECT_GT(session.execute("return " + top + ";").get<double>(), 0) << "the console follows its newest line";
    keys.press("Home");
    EXPECT_FALSE(page.wait_for(top + " === 0 || null", 10s).is_null()) << session.execute("return " + top + ";");
    keys.press("Page_Down");
    EXPECT_FALSE(page.wait_for(top + " > 0 || null", 10s).is_null());
    picture(session, "page-keyboard-console");
}

TEST_F(PageKeyboardTest, PutsTheFocusOnAnUploadsOutcomeWithTheHostKeyHintInReachOfTheKeys) {
    Sshd sshd;
    const fs::path known_hosts = home_ / "home" / ".ssh" / "known_hosts";
    // Another key for the server's host and port: the key has changed.
    const std::string other = make_ed25519_key(home_ / "other");
    write_text(known_hosts, fmt::format("[127.0.0.1]:{} {}\n", sshd.port(), other.substr(0, other.rfind(' '))));
    const fs::path file = home_ / "small.iso";
    write_text(file, std::string(300'000, 'o'));
    DesktopSession session(*display_, options("http://127.0.0.1:1"));
    ASSERT_TRUE(session.wait_ready()) << session.driver_log();
    PageDriver page(session);
    page.click("[data-nav=sftp]");
    page.type("input[name=host]", "127.0.0.1");
    page.type("input[name=port]", std::to_string(sshd.port()));
    page.type("input[name=username]", Sshd::user());
    page.type("input[name=password]", Sshd::password());
    page.type("input[name=localPath]", file.string());
    page.type("input[name=remoteDir]", (sshd.upload_root() / "keys").string());

    // Refused: the focus on the error box, all of it in the 800x600 window; the next key
    // reaches its text, selected whole, hint and all.
    page.click("[data-start-upload]");
    ASSERT_TRUE(page.wait_for_element("[data-upload-error]", 60s));
    ASSERT_FALSE(page.wait_for("!document.querySelector('[data-start-upload]').disabled || null", 30s).is_null());
    const std::string error = session.execute("return document.querySelector('[data-upload-error-text]').textContent;");
    EXPECT_NE(error.find("the host key has changed"), std::string::npos) << error;
    EXPECT_NE(error.find("remove the old entry with: ssh-keygen -R"), std::string::npos) << error;
    EXPECT_EQ(focused(session), "data-upload-error");
    EXPECT_EQ(session.execute(R"(
        const box = document.querySelector("[data-upload-error]").getBoundingClientRect();
        return [document.querySelector("[data-upload-error]").getAttribute("role"), box.top >= 0 && box.bottom <= innerHeight];)"),
              json::array({"alert", true}));
    RealKeys keys(session, *display_);
    keys.press("Tab");
    EXPECT_EQ(focused(session), "data-upload-error-text");
    EXPECT_EQ(session.execute("return getSelection().toString();"), error);
    picture(session, "page-keyboard-sftp-host-key");

    // The key settled as the hint says: the upload goes through, the focus on its
    // success, read out; the bar named, at a whole 100.
    write_text(known_hosts, sshd.keyscan());
    page.click("[data-start-upload]");
    ASSERT_TRUE(page.wait_for_element("[data-upload-success]", 60s));
    ASSERT_FALSE(page.wait_for("!document.querySelector('[data-start-upload]').disabled || null", 30s).is_null());
    EXPECT_EQ(focused(session), "data-upload-success");
    EXPECT_EQ(session.execute(R"(
        const bar = document.querySelector("[data-upload-progress] [role=progressbar]");
        return [document.querySelector("[data-upload-announcer]").textContent, bar.getAttribute("aria-label"),
                bar.getAttribute("aria-valuenow"), document.querySelector("[data-upload-label]").textContent];)"),
              json::array({"Secure SFTP Upload Complete!", "Upload progress", "100", "Uploading: "}));

    // In Arabic: the words of the progress line and the names of the icon buttons.
    switch_language(session, page, "ar");
    EXPECT_EQ(session.execute(R"(return [document.querySelector("[data-upload-label]").textContent,
        document.querySelector("[data-select-file]").getAttribute("aria-label"),
        document.querySelector("[data-select-folder]").getAttribute("aria-label"),
        document.querySelector("[data-upload-progress] [role=progressbar]").getAttribute("aria-label")];)"),
              json::array({"جارٍ الرفع: ", "اختر ملفًا", "اختر مجلدًا", "تقدّم الرفع"}));
    picture(session, "page-keyboard-sftp-ar");
    switch_language(session, page, "en");

    // The view as an upload leaves it, in every language, in the program's own fonts.
    const json languages = session.execute(
        "return [...document.querySelector('[data-sidebar-language]').options].map((o) => o.value);");
    Walk walk(session, languages.get<std::vector<std::string>>());
    walk.state("sftp after an upload");
    EXPECT_EQ(walk.problems(), std::vector<std::string>{});

    // Another file chosen: the last upload's outcome and progress go.
    session.invoke("shell.test.answerDialog", {{"answer", (home_ / "other.pub").string()}});
    page.click("[data-select-file]");
    EXPECT_TRUE(page.wait_for("!document.querySelector('[data-upload-activity]') || null", 10s).is_boolean());
}

}  // namespace
}  // namespace baydock::test
