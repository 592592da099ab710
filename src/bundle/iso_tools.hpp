// The external programs ISO mastering runs: the gzip tools that compress images.tar and
// the ISO tools, each found by whether it starts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/sha256.hpp"
#include "common/staged_file.hpp"

namespace baydock::bundle {

// The ISO tools in order of preference.
inline constexpr std::string_view kIsoTools[] = {"xorriso", "genisoimage", "mkisofs"};

// Whether the program can be started at all: it is started with no arguments (output
// discarded) and killed at once. Only "not found" (ENOENT) answers no; any other start
// failure answers yes, so the real run reports it.
bool iso_tool_runs(const std::string& name);

// The failure when none of them runs, the environment's: a build that needs one checks
// for it before it downloads anything.
inline constexpr std::string_view kNoIsoToolText = "No ISO creation tool found (install xorriso, genisoimage, or mkisofs)";

// The first of kIsoTools that runs; none when no tool does.
std::optional<std::string> find_iso_tool();

// images.tar.gz as a compressor wrote it, still under its temporary name beside the
// final one, and the SHA-256 of its bytes, taken on their way to the file.
struct CompressedArchive {
    common::StagedFile file;
    std::string digest;
};

// Compresses `archive` (the path as the tool gets it) for `compressed` with pigz, else
// gzip, run as "{tool} -c {archive}" with its standard error on ours. Its output is the
// very bytes that "{tool} -f" would write (the header names the archive and carries its
// time); they pass through SHA-256 on their way to a new temporary file beside
// `compressed`, which gets the archive's times as the "-f" run would give it, and the
// mode new files get (0666 less the umask), not the archive's. The caller puts it in
// place. None when neither tool is present or both fail, so the caller falls back to the
// built-in compressor. A full disk is no reason to try another compressor: "Failed to
// write {compressed}: {os error}" ends it, the partial file removed. A tool that is
// present and cannot be started or waited for is "Failed to run {tool}: {os error}".
[[nodiscard]] Result<std::optional<CompressedArchive>> compress_with_tool(const std::string& archive,
                                                                          const std::filesystem::path& compressed);

}  // namespace baydock::bundle
