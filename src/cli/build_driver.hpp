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

// The layout folder belongs to the command line: every build empties it (links removed
// as links, never followed) once the release archive is found on the server, so no file
// of an earlier build (or one put there) is listed in SHA256SUMS or goes onto the ISO,
// and a build that cannot even start downloading leaves the last good bundle whole. This
// is the check made before anything else: a missing folder is fine (the build creates
// it), and so is one that bundle::layout::check_reusable_folder accepts. Refused, with
// nothing touched: "{layout} is not a folder: move it away or choose another --out
// folder" (a link counts as not a folder), and "{layout} holds files that are not a
// bundle built here: move them away or choose another --out folder".
[[nodiscard]] Result<void> check_layout_folder(const std::filesystem::path& layout);

// Runs one build on the calling thread, awaiting each pipeline step on `runtime` in turn;
// progress goes to standard error through the printer. Files a failed run left behind
// stay as they are until a later run finds its release and clears the layout folder.
// Every completed build ends with a SHA256SUMS that lists exactly what the layout folder
// holds.
[[nodiscard]] std::expected<BuildResult, BuildFailure> run_build(common::Runtime& runtime, const BuildOptions& options,
                                                                 const images::SharedDockerEngine& engine,
                                                                 const SharedStderr& standard_error);

}  // namespace baydock::cli
