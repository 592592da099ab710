// The script the shell injects at document start into the page's top frame: bridge-core
// called with the WebKit transport and the run's invoke key.
#pragma once

#include <string>
#include <string_view>

namespace baydock::shell {

// The name of the script message handler (with reply) that the page's calls go to.
inline constexpr const char* kMessageHandlerName = "ov";

// `(<bridge_core>)(post, "<key>")`, where post hands a request to the message handler
// captured when the script ran and returns the promise of its reply. The key must be
// the hex text of make_invoke_key (it is written into the script as it stands).
std::string bridge_script(std::string_view bridge_core, std::string_view invoke_key);

}  // namespace baydock::shell
