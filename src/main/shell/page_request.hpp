// One message of the page as the shell receives it, checked before anything acts on it:
// its size, its form, and the run's invoke key.
#pragma once

#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace baydock::shell {

struct PageRequest {
    std::string command;
    common::json::Document args;  // its root is always an object
};

// The refusal of a request that did not carry the run's key.
inline constexpr const char* kKeyRefusal = "call refused: it does not carry this run's invoke key";

// Reads `{key, id, command, args}` from the message's JSON text. A text over the request
// limit is refused unparsed; then the key is checked before the command name is looked
// at, so a call without the run's key learns nothing about what it asked for. An absent
// args reads as the empty object.
[[nodiscard]] Result<PageRequest> read_page_request(std::string_view json_text, std::string_view invoke_key);

}  // namespace baydock::shell
