// result.json: what a build was asked for, what it made (with sizes and digests), and
// how it ended. A calling script reads it from standard output or from the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_line.hpp"
#include "common/version.hpp"
#include "cli/output.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "common/sha256.hpp"

namespace baydock::cli {

enum class BuildMode { full, delta };
enum class OutputFormat { folder, iso };

struct BuilderInfo {
    std::string name = "ov-baydock";
    std::string version = std::string(common::kProgramVersion);
    std::string interface = "cli";

    bool operator==(const BuilderInfo&) const = default;
};

struct BuildArtifact {
    std::string role;  // "manifest", "images", "checksums" or "iso"
    std::string path;
    uint64_t bytes = 0;
    std::string sha256;

    bool operator==(const BuildArtifact&) const = default;
};

struct BuildFailure {
    int32_t exit_code = 1;
    std::string message;
    // Not part of the document: the run must not write the result file, which belongs
    // to the build that holds the folder.
    bool result_file_kept = false;

    bool operator==(const BuildFailure&) const = default;
};

// Fields in the order of the document's keys.
struct BuildResult {
    std::string schema = std::string(kResultSchema);
    std::string status = "error";
    BuilderInfo builder;
    BuildMode mode = BuildMode::full;
    OutputFormat format = OutputFormat::folder;
    std::string requested_version;
    std::optional<std::string> version;
    std::optional<std::string> kind;
    bool fallback_full = false;
    std::vector<std::string> profiles;
    std::optional<std::string> storage;
    uint64_t images_total = 0;
    uint64_t images_packed = 0;
    std::string layout_dir;
    std::optional<std::string> iso_path;
    std::vector<BuildArtifact> artifacts;
    std::vector<std::string> warnings;
    std::string message;
    std::optional<BuildFailure> error;

    bool operator==(const BuildResult&) const = default;
};

// `out` joined with "layout": the bundle folder, the pipeline's staging folder.
std::filesystem::path layout_folder(const BuildOptions& options);

// The initial result, which is also the body of every failed run's document.
BuildResult new_build_result(const BuildOptions& options);

common::json::Ordered to_json(const BuildResult& result);

// The pretty JSON text with its one closing line feed.
std::string result_text(const BuildResult& result);

// One file's role, path, size (taken before hashing) and SHA-256: from `known` when the
// build already hashed the file as it is now, else read. Errors: "Cannot stat {path}:
// {os error}", or the digest's own error text.
[[nodiscard]] Result<BuildArtifact> describe_artifact(std::string_view role, const std::filesystem::path& path,
                                                      common::FileDigests& known);
// The same for a file that stands at `on_disk` until the build is put in place, and is
// described by the name it then takes, `path`.
[[nodiscard]] Result<BuildArtifact> describe_artifact(std::string_view role, const std::filesystem::path& on_disk,
                                                      const std::filesystem::path& path, common::FileDigests& known);

// The manifest, then images.tar.gz or else images.tar, then SHA256SUMS, when present,
// then the ISO when one was made; the first error ends the list. Digests the build took
// on the way (`known`) are used rather than reading those files again.
[[nodiscard]] Result<std::vector<BuildArtifact>> collect_artifacts(const std::filesystem::path& layout_dir,
                                                                   const std::optional<std::filesystem::path>& iso,
                                                                   common::FileDigests& known);

// Where a build's files stand before it is put in place, and the names they then take.
struct ArtifactPlaces {
    std::filesystem::path bundle_on_disk;  // the new bundle's own folder
    std::filesystem::path bundle;          // the layout folder
    std::optional<std::filesystem::path> iso_on_disk;
    std::optional<std::filesystem::path> iso;
};
// The list of a build not yet put in place, its paths the names the files will take.
[[nodiscard]] Result<std::vector<BuildArtifact>> collect_artifacts(const ArtifactPlaces& places,
                                                                   common::FileDigests& known);

// --result-json, or `out`/result.json.
std::filesystem::path result_file_path(const BuildOptions& options);

// The document once to standard output, then the same bytes into the result file
// (parent folders created). A failed file write is only "warning: could not write
// {path}: {error}" on standard error; nothing here changes the exit code.
void write_result(const BuildResult& result, const BuildOptions& options, Writer& standard_output,
                  SharedStandardError& standard_error);

// Only the result file's write, the same way; `text` is the document.
void write_result_file(const std::filesystem::path& path, std::string_view text, SharedStandardError& standard_error);

// "warning: could not write {path}: {error}\n", the line a failed result file write gives.
std::string result_file_warning(const std::filesystem::path& path, std::string_view error);

}  // namespace baydock::cli
