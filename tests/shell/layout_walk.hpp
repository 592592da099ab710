// The layout walk in the program's own WebKit: the page switched to each language in
// place and measured there by the probe the browser tests use
// (ui/e2e/support/layout-probe.js); what ran out is named with the language and the
// state, and the long languages are pictured for a person to look at.
#pragma once

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/desktop_rig.hpp"
#include "support/test_support.hpp"

namespace baydock::test {

// Looked at by a person: the long languages.
inline const std::vector<std::string> kPictured = {"es", "el", "fr", "lt", "ar"};

// Switches the page to each language in place and measures it; what ran out, named
// with the language and the state.
class Walk {
public:
    Walk(DesktopSession& session, std::vector<std::string> languages)
        : session_(session), languages_(std::move(languages)) {
        std::ifstream in(std::filesystem::path(BAYDOCK_SOURCE_DIR) / "ui" / "e2e" / "support" / "layout-probe.js");
        probe_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        std::filesystem::create_directories(pictures_);
    }

    // `floating`: a dialog or the toast over the view, pictured as the window shows it.
    void state(const std::string& name, bool floating = false) {
        for (const auto& language : languages_) {
            nlohmann::json found = measure(name, language);
            if (!found.is_array()) {
                problems_.push_back(fmt::format("{}, {}: the probe answered {}", language, name, found.dump()));
                continue;
            }
            for (const auto& problem : found) problems_.push_back(fmt::format("{}, {}: {}", language, name, problem.get<std::string>()));
            if (std::find(kPictured.begin(), kPictured.end(), language) != kPictured.end()) picture(name, language, floating);
        }
        measure(name, "en");
    }

    const std::vector<std::string>& problems() const { return problems_; }

private:
    // The probe's answer in `language`; a failure names the language and the state.
    nlohmann::json measure(const std::string& state, const std::string& language) {
        try {
            return session_.execute_async(
                "(\n" + probe_ + "\n)(arguments[0]).then(done, (e) => done([`the probe failed: ${e}`]));",
                nlohmann::json::array({language}));
        } catch (const std::exception& failed) {
            throw std::runtime_error(fmt::format("{}, {}: {}", language, state, failed.what()));
        }
    }

    // The window as it shows; a view also scrolled to its end, where its buttons are.
    void picture(const std::string& state, const std::string& language, bool floating) {
        std::string file = state;
        for (char& c : file)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
        // The language just switched to, as drawn: a picture taken at once may still show
        // a frame of a language before.
        drawn();
        write_text(pictures_ / fmt::format("layout-{}-{}.png", file, language), session_.screenshot_png());
        if (floating) return;
        scroll_main("1e6");
        write_text(pictures_ / fmt::format("layout-{}-{}-end.png", file, language), session_.screenshot_png());
        scroll_main("0");
    }

    // Scrolled once the next frame has been drawn with it.
    void scroll_main(const std::string& top) {
        session_.execute("document.querySelector('main').scrollTop = " + top + "; return null;");
        drawn();
    }

    // Once the page has drawn its next frame.
    void drawn() { session_.execute_async("requestAnimationFrame(() => requestAnimationFrame(() => done(null)));"); }

    DesktopSession& session_;
    std::vector<std::string> languages_;
    std::string probe_;
    std::vector<std::string> problems_;
    std::filesystem::path pictures_ = std::filesystem::path(BAYDOCK_BINARY_DIR) / "page-layout-webkit";
};

}  // namespace baydock::test
