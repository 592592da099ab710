// The external programs ISO mastering runs: the gzip tools that compress images.tar and
// the ISO tools, each found by whether it starts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/sha256.hpp"

namespace baydock::bundle {

// The ISO tools in order of preference.
inline constexpr std::string_view kIsoTools[] = {"xorriso", "genisoimage", "mkisofs"};

// Whether the program can be started at all: it is started with no arguments (output
// discarded) and killed at once. Only "not found" (ENOENT) answers no; any other start
// failure answers yes, so the real run reports it.
bool iso_tool_runs(const std::string& name);

// The first of kIsoTools that runs; none when no tool does.
std::optional<std::string> find_iso_tool();

// Compresses `archive` (the path as the tool gets it) into `compressed` with pigz, else
// gzip, run as "{tool} -c {archive}" with its standard error on ours. Its output is the
// very bytes that "{tool} -f" would write (the header names the archive and carries its
// time); they pass through SHA-256 on their way to `compressed`, whose digest goes into
// `known`, so no later step reads the file again to hash it. As the "-f" run would, the
// new file gets the archive's times and the archive is removed; its mode is the one new
// files get (0666 less the umask), not the archive's. False when
// neither tool is present, both fail or `compressed` cannot be written, so the caller
// falls back to the built-in compressor (and meets a write failure there again, with its
// own text). A tool that is present and cannot be started or waited for is "Failed to run
// {tool}: {os error}".
[[nodiscard]] Result<bool> compress_with_tool(const std::string& archive, const std::filesystem::path& compressed,
                                              common::FileDigests& known);

}  // namespace baydock::bundle
