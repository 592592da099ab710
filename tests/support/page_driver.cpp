// WebDriver's element commands over a DesktopSession.
#include "support/page_driver.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "support/test_support.hpp"

namespace baydock::test {

using nlohmann::json;

std::string PageDriver::element(const std::string& css) {
    json found = session_.command("POST", "/element", {{"using", "css selector"}, {"value", css}});
    if (!found.is_object() || found.empty()) throw std::runtime_error("no element " + css + ": " + found.dump());
    return found.begin().value().get<std::string>();
}

void PageDriver::click(const std::string& css) {
    try {
        const std::string id = element(css);
        // In the middle of the view: at an edge it may lie under the update toast.
        session_.execute("document.querySelector(arguments[0]).scrollIntoView({block: 'center'}); return null;",
                         json::array({css}));
        session_.command("POST", fmt::format("/element/{}/click", id), json::object());
    } catch (const std::exception& error) {
        throw std::runtime_error(fmt::format("clicking {}: {}", css, error.what()));
    }
}

void PageDriver::type(const std::string& css, const std::string& text) {
    const std::string id = element(css);
    // What the field holds is selected, so the first key typed replaces it, as when a
    // person selects it all and types.
    session_.execute("const field = document.querySelector(arguments[0]); field.focus(); field.select(); return null;",
                     json::array({css}));
    session_.command("POST", fmt::format("/element/{}/value", id), {{"text", text}});
}

json PageDriver::wait_for(const std::string& expression, std::chrono::milliseconds timeout) {
    json value = nullptr;
    bool seen = wait_until(
        [&] {
            value = session_.execute("return " + expression + ";");
            return !value.is_null() && value != false;
        },
        timeout);
    return seen ? value : json(nullptr);
}

bool PageDriver::wait_for_element(const std::string& css, std::chrono::milliseconds timeout) {
    return !wait_for(fmt::format("document.querySelector({}) !== null || null", json(css).dump()), timeout).is_null();
}

}  // namespace baydock::test
