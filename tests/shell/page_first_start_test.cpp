// The page's first start in the engine it ships in: the real desktop program under Xvfb
// with a data store of its own, the language it takes from the system, the preferences
// it seeds into local storage, and the sidebar as drawn; and a start on a store over
// WebKit's quota, on which the page is then used by keyboard alone (WebDriver key
// actions, as a person's keys) and right to left in Arabic.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/process.hpp"
#include "support/desktop_rig.hpp"
#include "support/page_driver.hpp"
#include "support/test_support.hpp"

namespace baydock::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class PageFirstStartTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        display_ = new Xvfb();
        // WebKit takes the page's language from the C library's locale, and a test
        // machine has only C: the two locales are compiled into a folder of the test's
        // own (LOCPATH) rather than installed.
        locales_ = new TempDir("bd-loc");
        for (const char* name : {"fr_FR", "de_DE"}) {
            auto made = common::run_process(
                {.argv = {"localedef", "-i", name, "-f", "UTF-8", (locales_->path() / (std::string(name) + ".UTF-8")).string()}});
            ASSERT_TRUE(made && made->status.success())
                << name << ": " << (made ? made->status.text() + " " + made->stderr_bytes : made.error());
        }
    }
    static void TearDownTestSuite() {
        delete display_;
        display_ = nullptr;
        delete locales_;
        locales_ = nullptr;
    }

    // A program whose system speaks `language` ("fr_FR"), with its own HOME and a fresh
    // data store, that can reach nothing but a closed loopback port.
    DesktopOptions options(const std::string& language) const {
        DesktopOptions o;
        fs::create_directories(home_ / "home");
        keep_to_own_home(o.env, home_ / "home", home_ / "config");
        o.env["LOCPATH"] = locales_->path().string();
        o.env["LANG"] = language + ".UTF-8";
        for (const char* other : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LC_CTYPE"}) o.env[other] = "";
        return o;
    }

    static Xvfb* display_;
    static TempDir* locales_;
    TempDir home_{"bd-first"};
};

Xvfb* PageFirstStartTest::display_ = nullptr;
TempDir* PageFirstStartTest::locales_ = nullptr;

const char* const kPreferences = R"(
    return ["ov_builder_auto_update_check", "ov_builder_telemetry_opt_in",
            "ov_builder_preferred_language", "ov_builder_http_proxy"].map((k) => localStorage.getItem(k));)";

// What the sidebar shows a person, read from the page as drawn.
const char* const kSidebar = R"(
    const aside = document.querySelector("aside");
    const select = aside.querySelector("[data-sidebar-language]");
    const visible = (e) => { const r = e.getBoundingClientRect(); return r.width > 0 && r.height > 0; };
    return {
      codes: [...select.options].map((o) => o.textContent),
      language: select.value,
      nav: [...aside.querySelectorAll("[data-nav]")].map((e) => [e.dataset.nav, e.innerText.trim(), visible(e)]),
      active: aside.querySelector("[aria-current=page]").dataset.nav,
      brand: aside.innerText.includes("Orvane") && aside.innerText.includes("Baydock 0.1.8"),
      preferences: aside.querySelector("[data-open-preferences]").title,
      lang: document.documentElement.lang,
      distinctId: localStorage.getItem("ov_builder_distinct_id"),
    };)";

const std::vector<std::string> kCodes = {"EN", "BG", "HR", "CS", "DA", "NL", "ET", "FI", "FR", "DE", "EL",
                                         "HU", "GA", "IT", "LV", "LT", "MT", "PL", "PT", "RO", "SK", "SL",
                                         "ES", "SV", "AR", "HI", "ID", "JA", "KO", "RU", "TR", "VI", "ZH"};

TEST_F(PageFirstStartTest, SeedsTheStorageAndSpeaksTheSystemsLanguage) {
    struct Row {
        std::string system;
        std::string stored;
        std::vector<std::string> nav;
        std::string preferences;  // the gear's tooltip
    };
    const Row rows[] = {
        {"fr_FR", "fr", {"Générateur de versions", "Envoi SFTP"}, "Préférences"},
        {"de_DE", "en", {"Release Builder", "SFTP Upload"}, "Preferences"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.system);
        DesktopSession session(*display_, options(row.system));
        ASSERT_TRUE(session.wait_ready()) << "the page never set its ready mark";
        EXPECT_EQ(session.execute("return navigator.language;").get<std::string>().substr(0, 2), row.system.substr(0, 2));
        EXPECT_EQ(session.execute(kPreferences), json::array({"true", "false", row.stored, ""}));

        json sidebar = session.execute(kSidebar);
        EXPECT_EQ(sidebar["codes"], json(kCodes));
        EXPECT_EQ(sidebar["language"], row.stored);
        EXPECT_EQ(sidebar["nav"], json::array({json::array({"builder", row.nav[0], true}),
                                               json::array({"sftp", row.nav[1], true})}));
        EXPECT_EQ(sidebar["active"], "builder");
        EXPECT_EQ(sidebar["preferences"], row.preferences);
        EXPECT_EQ(sidebar["brand"], true);
        EXPECT_EQ(sidebar["lang"], row.stored);
        EXPECT_TRUE(sidebar["distinctId"].is_null()) << "a first start sends no analytics";

        std::string png = session.screenshot_png();
        write_text(fs::path(BAYDOCK_BINARY_DIR) / ("page-first-start-" + row.system + ".png"), png);
        ASSERT_GT(png.size(), 1000u);
    }
}

// WebDriver's key codes.
const std::string kTab = "\uE004";
const std::string kEnter = "\uE007";
const std::string kEscape = "\uE00C";
const std::string kShift = "\uE008";

// Presses `key` (with Shift held when asked) as a person would: key actions, down and up.
void press(DesktopSession& session, const std::string& key, bool shift = false) {
    json actions = json::array();
    if (shift) actions.push_back({{"type", "keyDown"}, {"value", kShift}});
    actions.push_back({{"type", "keyDown"}, {"value", key}});
    actions.push_back({{"type", "keyUp"}, {"value", key}});
    if (shift) actions.push_back({{"type", "keyUp"}, {"value", kShift}});
    session.command("POST", "/actions", {{"actions", json::array({{{"type", "key"}, {"id", "keys"}, {"actions", actions}}})}});
}

// What has the focus: "dialog " and a control's name or data attribute inside a dialog,
// the name or data attribute elsewhere, "body" when nothing has it.
const char* const kFocused = R"(
    const el = document.activeElement;
    if (!el || el === document.body) return "body";
    const named = el.getAttribute("name") || ([...el.attributes].find((a) => a.name.startsWith("data-")) || {}).name || el.tagName;
    return (el.closest("[role=dialog]") ? "dialog " : "") + named;)";

// Where the document runs, and the sidebar's edges against the window's width.
const char* const kDirection = R"(
    const aside = document.querySelector("aside").getBoundingClientRect();
    return [document.documentElement.lang, document.documentElement.dir, getComputedStyle(document.body).direction,
            Math.round(aside.left), Math.round(aside.right), document.documentElement.clientWidth];)";

TEST_F(PageFirstStartTest, StartsOnAStoreOverTheQuotaAndWorksByKeyboardRightToLeft) {
    // The store an earlier version, or a hand, could leave: 11 MiB, over WebKit's quota,
    // so that every write of the page is refused.
    TempDir data("bd-full-store");
    const fs::path store = data / "localstorage" / "ovapp_localhost_0.localstorage";
    fs::create_directories(store.parent_path());
    constexpr size_t kBacklogChars = size_t{11} << 19;  // 11 MiB of UTF-16
    auto made = common::run_process({.argv = {"python3", "-c", R"py(import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB NOT NULL ON CONFLICT FAIL)")
db.execute("INSERT INTO ItemTable VALUES (?, ?)", ("ov_builder_console_backlog", ("x" * int(sys.argv[2])).encode("utf-16-le")))
db.commit()
)py", store.string(), std::to_string(kBacklogChars)}});
    ASSERT_TRUE(made && made->status.success()) << (made ? made->stderr_bytes : made.error());
    ASSERT_GE(fs::file_size(store), kBacklogChars * 2);

    DesktopOptions o = options("de_DE");
    o.args = {"--data-dir", data.path().string()};
    DesktopSession session(*display_, o);
    ASSERT_TRUE(session.wait_ready()) << "the page never became ready on a full store\n" << session.driver_log();
    // Its writes were refused and said so; what the store held is all still there.
    EXPECT_TRUE(wait_until(
        [&] {
            std::string log = session.driver_log();
            return log.find("Failed to save ov_builder_auto_update_check in local storage (kept in memory for this run): "
                            "QuotaExceededError") != std::string::npos;
        },
        10s))
        << session.driver_log();
    EXPECT_EQ(session.execute("return [localStorage.getItem('ov_builder_auto_update_check'), "
                              "localStorage.getItem('ov_builder_console_backlog').length];"),
              json::array({nullptr, kBacklogChars}));

    // By keys alone: Tab from the page's start to the gear, Enter opens Preferences with
    // the focus in it, Tab and Shift+Tab stay in it, Escape closes it, the focus back on
    // the gear.
    for (int i = 0; i < 60 && session.execute(kFocused) != "data-open-preferences"; ++i) press(session, kTab);
    ASSERT_EQ(session.execute(kFocused), "data-open-preferences");
    press(session, kEnter);
    PageDriver page(session);
    ASSERT_TRUE(page.wait_for_element("[role=dialog]", 10s));
    EXPECT_EQ(session.execute(kFocused), "dialog data-close-preferences");
    std::vector<std::string> walked;
    for (int i = 0; i < 14; ++i) {
        press(session, kTab);
        walked.push_back(session.execute(kFocused).get<std::string>());
    }
    for (int i = 0; i < 3; ++i) {
        press(session, kTab, true);
        walked.push_back(session.execute(kFocused).get<std::string>());
    }
    for (const auto& step : walked) EXPECT_TRUE(step.starts_with("dialog ")) << "the focus left the dialog: " << step;
    EXPECT_EQ(walked[7], "dialog data-close-preferences") << "eight controls, then round again";
    write_text(fs::path(BAYDOCK_BINARY_DIR) / "page-preferences-by-keyboard.png", session.screenshot_png());
    press(session, kEscape);
    EXPECT_TRUE(page.wait_for("!document.querySelector('[role=dialog]') || null", 10s).is_boolean());
    EXPECT_EQ(session.execute(kFocused), "data-open-preferences");
    EXPECT_EQ(session.execute(kDirection), json::array({"en", "ltr", "ltr", 0, 224, 800}));

    // Arabic, chosen in the sidebar (its write refused too): right to left, the sidebar
    // on the right; Preferences opened by key from the gear runs right to left as well.
    session.execute(R"(
        const select = document.querySelector("[data-sidebar-language]");
        Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(select, "ar");
        select.dispatchEvent(new Event("change", {bubbles: true}));
        return null;)");
    ASSERT_FALSE(page.wait_for("document.documentElement.lang === 'ar' || null", 10s).is_null());
    EXPECT_EQ(session.execute(kDirection), json::array({"ar", "rtl", "rtl", 576, 800, 800}));
    write_text(fs::path(BAYDOCK_BINARY_DIR) / "page-rtl-ar.png", session.screenshot_png());
    for (int i = 0; i < 60 && session.execute(kFocused) != "data-open-preferences"; ++i) press(session, kTab);
    press(session, kEnter);
    ASSERT_TRUE(page.wait_for_element("[role=dialog]", 10s));
    EXPECT_EQ(session.execute("return getComputedStyle(document.querySelector('[role=dialog]')).direction;"), "rtl");
    EXPECT_EQ(session.execute(kFocused), "dialog data-close-preferences");
    write_text(fs::path(BAYDOCK_BINARY_DIR) / "page-rtl-ar-preferences.png", session.screenshot_png());
    press(session, kEscape);
    EXPECT_TRUE(page.wait_for("!document.querySelector('[role=dialog]') || null", 10s).is_boolean());
    EXPECT_EQ(session.execute("return localStorage.getItem('ov_builder_preferred_language');"), nullptr);
}

}  // namespace
}  // namespace baydock::test
