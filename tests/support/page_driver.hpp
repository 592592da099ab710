// What a person does in the desktop program's page, through a WebDriver session: find an
// element by its CSS selector, click it, type into it, wait for what the page shows.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "support/desktop_rig.hpp"

namespace baydock::test {

class PageDriver {
public:
    explicit PageDriver(DesktopSession& session) : session_(session) {}

    // WebDriver's own click on the first element matching `css`, scrolled to the middle of
    // the view first; throws when there is none.
    void click(const std::string& css);
    // Types `text` key by key over what a text field holds.
    void type(const std::string& css, const std::string& text);
    // The value of the script expression `expression` once it is neither null nor false,
    // within `timeout`; null when it never became so.
    nlohmann::json wait_for(const std::string& expression, std::chrono::milliseconds timeout);
    // Whether an element matching `css` appears within `timeout`.
    bool wait_for_element(const std::string& css, std::chrono::milliseconds timeout);

private:
    std::string element(const std::string& css);

    DesktopSession& session_;
};

}  // namespace baydock::test
