// Mastering a finished bundle folder into an ISO image: the volume label, the image
// archive check and compression, the checksum file, and the external ISO tool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/iso_tools.hpp"
#include "common/result.hpp"
#include "common/sha256.hpp"
#include "common/staged_file.hpp"

namespace baydock::bundle {

inline constexpr std::string_view kVolumeLabelPrefix = "OV_OFFLINE_";
inline constexpr size_t kVolumeLabelLength = 32;
// Files strictly larger than this need genisoimage's and mkisofs's large-file options.
inline constexpr std::uint64_t kLargeFileBytes = 4294967296;

// The operator's label made valid: Unicode upper case, one leading "OV_OFFLINE_"
// removed, every character other than an ASCII letter or digit replaced by one "_",
// "OV_OFFLINE_" put in front, cut to 32 characters.
std::string iso_volume_label(std::string_view requested);

// Whether the bundle in `dir` must carry container images: from its manifest ("full",
// or "delta" with at least one image), or, when the manifest cannot be read or parsed,
// from the presence of image-digests.tsv.
bool bundle_requires_images(const std::filesystem::path& dir);

// Compresses `dir`/images.tar into `dir`/images.tar.gz with the built-in compressor
// (common::GzipWriter: level 6, a fixed header), reading 8 KiB at a time, and deletes
// images.tar afterwards (a failed delete is ignored). The compressed file is written
// under a temporary name and takes its name only once whole: a failure (or a stop of
// the program) leaves images.tar, and an earlier images.tar.gz, as they were. A full
// disk: "Failed to write {dir}/images.tar.gz: {os error}".
[[nodiscard]] Result<void> gzip_images_archive(const std::filesystem::path& dir);
// The same, with the compressed bytes hashed on their way to the file and the digest of
// images.tar.gz put into `known`.
[[nodiscard]] Result<void> gzip_images_archive(const std::filesystem::path& dir, common::FileDigests& known);

// images.tar into images.tar.gz by the first compressor that works: pigz, gzip
// (compress_with_tool), else the built-in one; the compressed file takes its name in one
// step, its digest goes into `known`, and images.tar is deleted after it.
[[nodiscard]] Result<void> compress_images_archive(const std::filesystem::path& dir, common::FileDigests& known);

// Sets `large` when a file under `dir` (links followed within `dir`) is larger than
// 4 GiB; never clears it. Visits the whole tree, which must hold only regular files and
// folders (walk_tree). A `dir` that is not a folder scans nothing.
[[nodiscard]] Result<void> scan_bundle_tree(const std::filesystem::path& dir, bool& large);

// The mastering tool's arguments (without the program name). Paths that begin with "-"
// get "./" in front, so no tool can take a folder or file name for an option. xorriso
// gets "-o -": it writes the image to its standard output, and the mastering streams
// that into `output_path` (which xorriso itself is not given).
std::vector<std::string> iso_tool_arguments(std::string_view tool, bool large_files, std::string_view volume_label,
                                            std::string_view output_path, std::string_view source_dir);

// Masters `source_dir` into `output_path`: checks and compresses the image archive (a
// regular file, never a link), rewrites SHA256SUMS and runs the first ISO tool that
// starts; the tools' messages (standard output and error, or only standard error for
// xorriso, whose standard output is the image) go to the program's standard error.
// Blocks the calling thread until the tool ends. The image is written under a temporary
// name beside `output_path` and renamed over it only once the tool succeeded: a tool
// that fails, or is stopped, leaves the ISO that was there as it was. The paths are used
// as given (messages show them that way too). No ISO tool on the machine ("No ISO
// creation tool found (install xorriso, genisoimage, or mkisofs)") is the environment's
// failure; every other one is the build's.
// Success: "ISO compiled successfully at {output_path} using {tool} with volume label
// {label}".
[[nodiscard]] Outcome<std::string> compile_bundle_iso(std::string_view source_dir, std::string_view output_path,
                                                     std::string_view volume_label);
// The same, sharing the digests it takes through `known`: images.tar.gz (hashed as the
// compressor writes it), every file SHA256SUMS lists and SHA256SUMS itself, and the ISO
// when xorriso masters it (hashed as it streams into the file), so that a caller who
// records the digests of the bundle's files (result.json) reads none of them again.
// Our own write of the ISO failing is "Failed to create {output_path}: {os error}" or
// "Failed to write {output_path}: {os error}".
[[nodiscard]] Outcome<std::string> compile_bundle_iso(std::string_view source_dir, std::string_view output_path,
                                                     std::string_view volume_label, common::FileDigests& known);

// A mastered image not yet under its name, for a caller that puts other files in place
// with it (the command line's bundle folder): dropped, it is removed.
struct MasteredIso {
    std::string message;                // compile_bundle_iso's success text
    common::StagedFile image;           // beside output_path
    std::optional<std::string> digest;  // when it was hashed on its way to the file
};

// compile_bundle_iso up to the image's rename.
[[nodiscard]] Outcome<MasteredIso> master_bundle_iso(std::string_view source_dir, std::string_view output_path,
                                                     std::string_view volume_label, common::FileDigests& known);
// Renames the image over its final name and keeps its digest in `known`: "Failed to
// write {output_path}: {os error}".
[[nodiscard]] Result<void> put_iso_in_place(MasteredIso& iso, common::FileDigests& known);

}  // namespace baydock::bundle
