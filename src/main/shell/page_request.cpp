// Checking one page message.
#include "main/shell/page_request.hpp"

#include <fmt/format.h>

#include "main/commands/request_limit.hpp"
#include "main/shell/invoke_key.hpp"

namespace baydock::shell {

namespace json = common::json;

Result<PageRequest> read_page_request(std::string_view json_text, std::string_view invoke_key) {
    // The size is checked on the raw text, so an oversized message is refused before any parsing
    // work.
    if (auto refusal = commands::request_size_error(json_text.size())) return fail(*refusal);
    auto tree = json::parse(json_text);
    if (!tree) return fail(fmt::format("the request is not JSON: {}", tree.error()));
    if (tree->kind() != json::Kind::object) return fail("a request must be a JSON object");

    auto key = tree->find("key");
    // A missing or non-string key gets the same refusal as a wrong one.
    if (!key || key->kind() != json::Kind::string || !invoke_key_matches(invoke_key, key->string()))
        return fail(kKeyRefusal);

    auto command = tree->find("command");
    if (!command || command->kind() != json::Kind::string) return fail("a request needs a command name");
    auto args = tree->find("args");
    // An args of null reads the same as an absent one.
    if (args && !args->is_null() && args->kind() != json::Kind::object)
        return fail(fmt::format("the args of {} must be a JSON object", command->string()));
    PageRequest request{std::string(command->string()),
                        args && !args->is_null() ? tree->with_root(*args) : *json::parse("{}")};
    return request;
}

}  // namespace baydock::shell
