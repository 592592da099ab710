// One build run of the command line: the output folder, the inventory check of a patch
// build, the pipeline's full or delta build, the optional ISO, and the filled result,
// or the failure with the exit code it earns.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "cli/build_result.hpp"
#include "cli/command_line.hpp"
#include "cli/output.hpp"
#include "common/runtime.hpp"
#include "images/docker_engine.hpp"

namespace baydock::cli {

// Exit codes of the program.
inline constexpr int kExitBuilt = 0;
inline constexpr int kExitBuildFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitBadInput = 3;
inline constexpr int kExitEnvironment = 4;

// "ov-offline-{full|delta}-{version}.iso", every character of the version other than an
// ASCII letter, digit, "-" or "." replaced by one "_" (so "stable@rc" gives stable_rc).
std::string iso_file_name(bool delta, std::string_view version);

// The exit code of a pipeline failure: 4 for the environment's (docker or an ISO tool
// missing), 3 for bad input, 1 for the build's own.
int exit_code_for(FailureKind kind);

// Runs one build on the calling thread, awaiting each pipeline step on `runtime` in turn;
// progress goes to standard error through the printer. The layout folder is built all
// or nothing (bundle::BundleBuild): its lock is taken first ("A build is already running
// in {layout}", refused at once, with the result file left to the build that runs), the
// result file of an earlier run is removed, the new bundle is built beside the folder,
// its SHA256SUMS written and its ISO mastered under a temporary name, and only then do
// both take their names. A build that fails or is stopped leaves the last good bundle,
// its SHA256SUMS and the ISO beside it as they were.
[[nodiscard]] std::expected<BuildResult, BuildFailure> run_build(common::Runtime& runtime, const BuildOptions& options,
                                                                 const images::SharedDockerEngine& engine,
                                                                 const SharedStderr& standard_error);

}  // namespace baydock::cli
