// The one text every front end of the command layer gives for an oversized request.
#include "main/commands/request_limit.hpp"

#include <fmt/format.h>

namespace baydock::commands {

std::optional<std::string> request_size_error(std::size_t size) {
    if (size <= kMaxRequestBytes) return std::nullopt;
    return fmt::format("request of {} bytes refused: the limit is {} bytes (1 MiB)", size, kMaxRequestBytes);
}

}  // namespace baydock::commands
