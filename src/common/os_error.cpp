#include "common/os_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace baydock::common {

std::string os_error_text(int err) {
    char buffer[256];
    // GNU strerror_r returns a pointer that may or may not be the buffer.
    const char* text = strerror_r(err, buffer, sizeof buffer);
    return fmt::format("{} (os error {})", text, err);
}

std::string last_os_error() { return os_error_text(errno); }

}  // namespace baydock::common
