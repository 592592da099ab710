// Delivery of one event into the listening pages.
#include "main/commands/page_event.hpp"

#include <string>

#include "common/json.hpp"

namespace baydock::commands {

void send_page_event(const WindowHandle& calling, std::string_view event, std::string_view payload) noexcept {
    try {
        if (!calling.window || !calling.app) return;
        auto event_name = common::json::to_compact_text(common::json::Ordered(std::string(event)));
        std::string source_label = calling.window->label();
        auto source = common::json::to_compact_text(common::json::Ordered(source_label));
        if (!event_name || !source) return;

        calling.app->with_windows([&](std::span<const std::shared_ptr<Window>> windows) {
            for (const auto& window : windows) {
                if (!window || !window->listens(event, source_label)) continue;
                if (!window->deliver(*event_name, *source, payload)) return;
            }
        });
    } catch (...) {
        // A lost event changes nothing in the command that sent it.
    }
}

}  // namespace baydock::commands
