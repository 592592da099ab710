// The page's first start in the engine it ships in: the real desktop program under Xvfb
// with a data store of its own, the language it takes from the system, the preferences
// it seeds into local storage, and the sidebar as drawn. (A start on a store over
// WebKit's quota, used by real keys and right to left: page_keyboard_test.cpp.)
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/process.hpp"
#include "support/desktop_rig.hpp"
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

}  // namespace
}  // namespace baydock::test
