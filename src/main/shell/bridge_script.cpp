// Wrapping bridge-core for WebKit's script message handler.
#include "main/shell/bridge_script.hpp"

#include <fmt/format.h>

namespace baydock::shell {

std::string bridge_script(std::string_view bridge_core, std::string_view invoke_key) {
    // The handler and its postMessage are taken before any page script runs, and called
    // through a Function.prototype.call bound now: a page that later replaces postMessage
    // (on the handler or its prototype) or Function.prototype.call never sees a request,
    // nor the key in it. The line break keeps a trailing line comment of bridge-core
    // from swallowing the call.
    return fmt::format(
        "((handler) => {{\n"
        "  if (!handler) return;\n"
        "  const post = Function.prototype.call.bind(handler.postMessage, handler);\n"
        "  ({}\n"
        "  )((request) => post(request), \"{}\");\n"
        "}})(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.{});\n",
        bridge_core, invoke_key, kMessageHandlerName);
}

}  // namespace baydock::shell
