// Operating-system error texts in the one form every message ends with.
#pragma once

#include <string>

namespace baydock::common {

// "{strerror(err)} (os error {err})", e.g. "No such file or directory (os error 2)".
std::string os_error_text(int err);

// os_error_text(errno), read at the moment of the call.
std::string last_os_error();

}  // namespace baydock::common
