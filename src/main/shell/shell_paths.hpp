// The paths the page asks the shell for: the user's Download folder and path joining.
#pragma once

#include <span>
#include <string>

#include "common/result.hpp"

namespace baydock::shell {

// The XDG Download folder (user-dirs.dirs, through GLib), else $HOME/Downloads. Fails
// only when the user has no home folder. The folder need not exist.
[[nodiscard]] Result<std::string> download_dir();

// The parts joined with "/" the way a path is extended: an absolute part starts over,
// empty parts are skipped, nothing is normalised. Fails for no parts at all.
[[nodiscard]] Result<std::string> join_paths(std::span<const std::string> parts);

}  // namespace baydock::shell
