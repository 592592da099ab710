// Relaunching the program in place: the same file, the same arguments, the same process
// id (so whoever started it still waits for it), a fresh run.
#pragma once

#include <string>
#include <vector>

#include "common/result.hpp"

namespace baydock::shell {

// Replaces the running image with /proc/self/exe started with `argv` (argv[0] included).
// Returns only when the exec failed, with the reason.
[[nodiscard]] Result<void> relaunch_program(const std::vector<std::string>& argv);

// A program that has just started has no children, unless the run before the exec left
// them (WebKit's helper processes end on their own once their sockets close at the
// exec). Waits for those in the background, so none of them stays a zombie; children
// started from now on are left to whoever starts them.
void reap_children_of_previous_run();

}  // namespace baydock::shell
