// The one-shot answer of a page's call.
#include "main/commands/host.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace baydock::commands {

namespace {

// Error texts may carry paths that are not UTF-8; the page gets them lossily decoded
// rather than not at all.
std::string json_string(std::string_view text) {
    return common::json::Ordered(common::lossy_utf8(text)).dump();
}

}  // namespace

Reply::~Reply() {
    // Only a task that the runtime dropped unrun (it was shutting down) gets here
    // unanswered; the page must not wait for ever.
    if (claim()) responder_->reject(json_string("the command ended without an answer"));
}

bool Reply::resolve(const common::json::Ordered& value) {
    if (!claim()) return false;
    auto text = common::json::to_compact_text(value);
    if (text) {
        responder_->resolve(std::move(*text));
    } else {
        responder_->reject(json_string(fmt::format("Failed to write the answer as JSON: {}", text.error())));
    }
    return true;
}

bool Reply::reject(std::string_view error) {
    if (!claim()) return false;
    responder_->reject(json_string(error));
    return true;
}

}  // namespace baydock::commands
