// The one recursive folder walk under a bundle folder, shared by the checksum file and
// the ISO large-file scan, so both follow links and stop on loops the same way.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/fs.hpp"
#include "common/result.hpp"

namespace baydock::bundle {

// One regular file the walk reached.
struct TreeFile {
    const std::filesystem::path& path;   // `dir` joined with the names on the way down
    std::string_view name;               // its own name
    std::string_view relative;           // below `dir`, "/"-separated
    const struct stat& metadata;         // of the file (a link's target)
    const common::BeneathFolder& root;   // `dir`, to open the file without leaving it
};

using TreeVisitor = std::function<Result<void>(const TreeFile& file)>;

// Walks `dir` in the order the system lists each folder (no sorting), descending into
// folders and symbolic links to folders; paths below a linked folder keep the link's
// path. A `dir` that is not a folder, or cannot be queried, walks nothing. The first
// error ends the walk: the visitor's unchanged; listing a folder or reading an entry
// with walk_error's text, which names the entry (a dangling link among them).
//
// A bundle holds regular files and folders only. Everything below `dir` is reached
// without leaving it (common::BeneathFolder): a symbolic link is followed only while it
// stays inside, and one that leads out ends the walk with "{path} leads outside {dir}
// through a symbolic link". A FIFO, socket or device, directly or through a link, ends
// it with "{path} is a FIFO, not a regular file" (or its own kind); it is never opened.
// A dangling link ends it with the system's text.
//
// A folder that is the same folder as one of the folders above it on the way down (a
// link to a parent, a bind mount of an ancestor) ends the walk with
// "Folder loop: {path} leads back to {ancestor}", where the walk would otherwise run
// until path resolution gives up, visiting an exponential number of paths on the way.
//
// Two descriptors at most are held, whatever the depth (common::BeneathCursor).
[[nodiscard]] Result<void> walk_tree(const std::filesystem::path& dir, const TreeVisitor& visit);

// "Cannot read `{relative}` in {dir}: {why}" (the relative path escaped as
// common::escape_outside_text does), or "Cannot read {dir}: {why}" for `dir`
// itself: the walk's failures, and a visitor's that reads the file.
std::string walk_error(const std::filesystem::path& dir, std::string_view relative, std::string_view why);

}  // namespace baydock::bundle
