// The SHA256SUMS file at the root of a bundle folder: the digest of every other file in
// the tree, so an operator can check the media with `sha256sum -c`.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "bundle/layout.hpp"
#include "common/result.hpp"
#include "common/sha256.hpp"

namespace baydock::bundle {


struct ChecksumEntry {
    std::string path;    // relative to the walked root, "/"-separated, no leading "./"
    std::string digest;  // 64 lower-case hexadecimal digits
};

// The SHA-256 of a file's bytes, read once through one 1 MiB buffer. The error is the
// operating system's text alone; callers pass it on unchanged.
[[nodiscard]] Result<std::string> sha256_file(const std::filesystem::path& path);

// Why `path` cannot be one line of a SHA256SUMS that `sha256sum -c` checks as the file
// it names: common::line_name_fault's reasons, or, for "-", "`sha256sum -c` reads
// standard input in place of a file named -". Nothing when it can.
std::optional<std::string> checksum_name_fault(std::string_view path);

// Appends one entry per file under `dir` (in listing order, unsorted), with paths
// relative to `root`; the first call passes the same folder as both. Symbolic links are
// followed only while they stay inside `dir`, and a FIFO, socket or device fails the
// walk (walk_tree), so no file outside the bundle is ever listed or read. The file
// "SHA256SUMS" directly in `root` is skipped (it is the list itself); one in a subfolder
// is the release's and listed like any other file. A path that cannot be one line of the
// file (checksum_name_fault) fails with "Cannot list `{path}` in {root}/SHA256SUMS:
// {why}"; a file that cannot be read, with walk_error's "Cannot read `{path}` in {dir}:
// {why}". Entries appended before a failure stay in `entries`. A `dir` that is not a
// folder adds nothing.
[[nodiscard]] Result<void> collect_sha256sums(const std::filesystem::path& root, const std::filesystem::path& dir,
                                              std::vector<ChecksumEntry>& entries);
// The same, taking a file's digest from `known` when it holds one for the file as it is
// now, and adding every digest it reads to it.
[[nodiscard]] Result<void> collect_sha256sums(const std::filesystem::path& root, const std::filesystem::path& dir,
                                              std::vector<ChecksumEntry>& entries, common::FileDigests& known);

// Rewrites `dir`/SHA256SUMS from a fresh walk, lines sorted by the paths' UTF-8 bytes.
// The file is only touched once the whole walk has succeeded, so a failed walk leaves
// the previous file as it was.
[[nodiscard]] Result<void> refresh_sha256sums(const std::filesystem::path& dir);
// The same with the walk's digests shared through `known` (see collect_sha256sums),
// which gets the new SHA256SUMS's own digest too: a build that already hashed a file,
// or hashes the listed files later for its own records, reads none of them twice.
[[nodiscard]] Result<void> refresh_sha256sums(const std::filesystem::path& dir, common::FileDigests& known);

}  // namespace baydock::bundle
