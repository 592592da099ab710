#include "common/os_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/text.hpp"

namespace baydock::common {

std::string os_error_text(int err) {
    char buffer[256];
    // GNU strerror_r returns a pointer that may or may not be the buffer.
    const char* text = strerror_r(err, buffer, sizeof buffer);
    return fmt::format("{} (os error {})", text, err);
}

std::string last_os_error() { return os_error_text(errno); }

bool says_disk_full(std::string_view text) {
    const std::string lower = ascii_lower(text);
    return lower.find("no space left on device") != std::string::npos ||
           lower.find("disk quota exceeded") != std::string::npos;
}

}  // namespace baydock::common
