// Operating-system error texts in the one form every message ends with.
#pragma once

#include <string>
#include <string_view>

namespace baydock::common {

// "{strerror(err)} (os error {err})", e.g. "No such file or directory (os error 2)".
std::string os_error_text(int err);

// os_error_text(errno), read at the moment of the call.
std::string last_os_error();

// Whether a failure text says the disk (or the user's quota) is full: our own
// "No space left on device (os error 28)" and "Disk quota exceeded (os error 122)", and
// the same words in any case as other programs write them (docker: "no space left on
// device").
bool says_disk_full(std::string_view text);

}  // namespace baydock::common
