// The front end of ov-baydock-cli as one call: given the arguments, the engine and the two
// writers, it does the whole run and gives the exit code, so tests drive it like main.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/output.hpp"
#include "common/runtime.hpp"
#include "images/docker_engine.hpp"

namespace baydock::cli {

// Never fails: every failure ends as text on standard error (and, for a build, in the
// result document) and an exit code; anything thrown ends as "error: {what}" and 1. Standard output is written only from this thread;
// standard error is shared with the progress printer under one lock.
[[nodiscard]] int cli_run(common::Runtime& runtime, const std::vector<std::string>& args,
                          images::SharedDockerEngine engine, Writer& standard_output,
                          std::unique_ptr<Writer> standard_error);

}  // namespace baydock::cli
