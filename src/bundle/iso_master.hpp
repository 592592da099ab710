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
// Files of this size or more do not fit one ISO 9660 extent (4 GiB less one byte): only
// xorriso stores them whole, in several extents.
inline constexpr std::uint64_t kLargeFileBytes = 4294967296;
// The longest name Joliet keeps with -joliet-long, in characters.
inline constexpr size_t kJolietNameLength = 103;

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

// Sets `large` when a file under `dir` (links followed within `dir`) is 4 GiB or larger;
// never clears it. Visits the whole tree, which must hold only regular files and folders
// (walk_tree). A `dir` that is not a folder scans nothing.
[[nodiscard]] Result<void> scan_bundle_tree(const std::filesystem::path& dir, bool& large);

// What mastering must know of the tree under `dir` before a tool runs (one walk, as
// scan_bundle_tree's).
struct IsoTreeScan {
    // The first file of kLargeFileBytes or more that the walk met (below `dir`), if any.
    std::optional<std::string> large_file;
    std::uint64_t large_file_bytes = 0;
    // One text per name that the Joliet tree does not keep (sorted by path): Windows reads
    // the media through Joliet, where SHA256SUMS then fails for it.
    std::vector<std::string> joliet_warnings;
};
[[nodiscard]] Result<IsoTreeScan> scan_iso_tree(const std::filesystem::path& dir);

// A name as the Joliet tree holds it (what xorriso and genisoimage make of it): each of
// * : ; ? \ and each character outside the Basic Multilingual Plane becomes "_", and the
// name is cut to kJolietNameLength characters. Two names of one folder that give the
// same Joliet name are renamed further by the tool.
std::string joliet_name(std::string_view name);

// The mastering tool's arguments (without the program name). Paths that begin with "-"
// get "./" in front, so no tool can take a folder or file name for an option. xorriso
// gets "-o -": it writes the image to its standard output, and the mastering streams
// that into `output_path` (which xorriso itself is not given).
std::vector<std::string> iso_tool_arguments(std::string_view tool, std::string_view volume_label,
                                            std::string_view output_path, std::string_view source_dir);

// Masters `source_dir` into `output_path`: checks and compresses the image archive (a
// regular file, never a link), rewrites SHA256SUMS and runs the first ISO tool that
// starts. A file of 4 GiB or more is mastered only by xorriso: the other tools would put
// it on the ISO cut (whole only in a UDF tree), so without xorriso the mastering fails
// before the tool runs, naming the file and asking for xorriso (the environment's
// failure). The tools' messages (standard output and error, or only standard error for
// xorriso, whose standard output is the image) are taken in and written to the program's
// standard error line by line as they come, escaped as common::escape_outside_text does;
// a tool that fails has its last error line (escaped)
// in the failure: "ISO compilation failed with status: {status}: {line}".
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
    std::vector<std::string> warnings;  // IsoTreeScan::joliet_warnings
};

// compile_bundle_iso up to the image's rename.
[[nodiscard]] Outcome<MasteredIso> master_bundle_iso(std::string_view source_dir, std::string_view output_path,
                                                     std::string_view volume_label, common::FileDigests& known);
// Renames the image over its final name and keeps its digest in `known`: "Failed to
// write {output_path}: {os error}".
[[nodiscard]] Result<void> put_iso_in_place(MasteredIso& iso, common::FileDigests& known);

}  // namespace baydock::bundle
