// Wrapping bridge-core for WebKit's script message handler.
#include "main/shell/bridge_script.hpp"

#include <fmt/format.h>

namespace baydock::shell {

std::string bridge_script(std::string_view bridge_core, std::string_view invoke_key) {
    // The handler is taken before any page script runs, and the line break keeps a
    // trailing line comment of bridge-core from swallowing the call.
    return fmt::format(
        "((handler) => {{\n"
        "  if (!handler) return;\n"
        "  ({}\n"
        "  )((request) => handler.postMessage(request), \"{}\");\n"
        "}})(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.{});\n",
        bridge_core, invoke_key, kMessageHandlerName);
}

}  // namespace baydock::shell
