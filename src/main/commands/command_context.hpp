// What the shell lends every command call for the life of the shell.
#pragma once

#include <cstddef>
#include <memory>

#include "common/runtime.hpp"
#include "images/docker_engine.hpp"

namespace baydock::commands {

// Release queries at once on their own pool: the page asks four channels and a profile
// list side by side, and a second showing of the view as many again.
inline constexpr size_t kQueryThreads = 8;

// The runtime (worker threads for the task commands, the blocking pool for the
// pipeline's docker work), the one docker engine every build uses (a test may put a
// stand-in there; the default runs `docker`), and the pool the release queries run on.
// A query waits on the release server for as long as its timeouts allow, and one that
// never answers would otherwise hold a worker that long: on their own bounded pool,
// however many queries wait, builds, uploads and the updater still find a worker. All
// must be set; one context serves every call.
struct CommandContext {
    std::shared_ptr<common::Runtime> runtime;
    images::SharedDockerEngine docker = std::make_shared<images::DockerCli>();
    std::shared_ptr<common::TaskPool> queries = std::make_shared<common::TaskPool>("baydock-query", kQueryThreads);
};

}  // namespace baydock::commands
