// What the shell lends every command call for the life of the shell.
#pragma once

#include <memory>

#include "common/runtime.hpp"
#include "images/docker_engine.hpp"

namespace baydock::commands {

// The runtime (worker threads for the task commands, the blocking pool for the
// pipeline's docker work) and the one docker engine every build uses (a test may put a stand-in there; the default runs `docker`). All must be
// set; one context serves every call.
struct CommandContext {
    std::shared_ptr<common::Runtime> runtime;
    images::SharedDockerEngine docker = std::make_shared<images::DockerCli>();
};

}  // namespace baydock::commands
