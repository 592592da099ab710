// One build run of the command line: the output folder, the inventory check of a patch
// build, the pipeline's full or delta build, the optional ISO, and the filled result,
// or the failure with the exit code it earns.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "bundle/bundle_build.hpp"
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

// The reason --result-json cannot be the path it names, a usage error: inside the layout
// folder (it would overwrite the bundle's own files, and the next build would refuse a
// folder it no longer knows as a bundle) or the ISO's name (a failed build would put a
// result where the ISO stood). None when it is fine.
std::optional<std::string> result_path_error(const BuildOptions& options);

// One run's outcome, and the build that holds the layout folder's lock: kept until the
// run's result file is written, so that no other build of the folder writes its own in
// between.
struct BuildRun {
    std::expected<BuildResult, BuildFailure> outcome;
    std::optional<bundle::BundleBuild> build;
};

// Runs one build on the calling thread, awaiting each pipeline step on `runtime` in turn;
// progress goes to standard error through the printer. The output folder is made, then
// the build's whole output is begun (bundle::BundleBuild): the layout folder's lock is
// taken first ("A build is already running in {layout}", refused at once, with the result
// file left to the build that runs), the ISO's too, and a commit a killed build left is
// finished. The inventory is read, the ISO tool looked for, the new bundle built beside
// the folder, its SHA256SUMS written or its ISO mastered under a temporary name, the
// result document made; then bundle, ISO and result are committed together. A build
// that fails or is stopped before the commit leaves the last good bundle, its SHA256SUMS
// and the ISO beside it as they were; its result file is written while the lock is held.
[[nodiscard]] BuildRun run_build(common::Runtime& runtime, const BuildOptions& options,
                                 const images::SharedDockerEngine& engine, const SharedStderr& standard_error);

}  // namespace baydock::cli
