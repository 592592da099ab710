// The external programs ISO mastering runs: the gzip tools that compress images.tar and
// the ISO tools, each found by whether it starts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace baydock::bundle {

// The ISO tools in order of preference.
inline constexpr std::string_view kIsoTools[] = {"xorriso", "genisoimage", "mkisofs"};

// Whether the program can be started at all: it is started with no arguments (output
// discarded) and killed at once. Only "not found" (ENOENT) answers no; any other start
// failure answers yes, so the real run reports it.
bool iso_tool_runs(const std::string& name);

// The first of kIsoTools that runs; none when no tool does.
std::optional<std::string> find_iso_tool();

// Compresses `archive` in place with pigz, else gzip ("{tool} -f {archive}", both of its
// streams on our standard error: our standard output may carry a result document); the
// tool replaces the archive by "{archive}.gz" itself. False when neither is present or
// both fail, so the caller falls back to the built-in compressor. A tool that is present
// and cannot be started is "Failed to run {tool}: {os error}".
[[nodiscard]] Result<bool> compress_with_tool(const std::string& archive);

}  // namespace baydock::bundle
