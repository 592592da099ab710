// The one recursive folder walk under a bundle folder, shared by the checksum file and
// the ISO large-file scan, so both follow links and stop on loops the same way.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "common/result.hpp"

namespace baydock::bundle {

// Called for every entry that is not a folder (after following symbolic links), with
// the entry's path (`dir` joined with the names on the way down) and its own name.
using TreeVisitor = std::function<Result<void>(const std::filesystem::path& path, std::string_view name)>;

// Walks `dir` in the order the system lists each folder (no sorting), descending into
// folders and symbolic links to folders; paths below a linked folder keep the link's
// path. A `dir` that is not a folder, or cannot be queried, walks nothing. The first
// error (listing a folder, reading an entry, or the visitor's) ends the walk unchanged.
//
// A folder that is the same folder as one of the folders above it on the way down (a
// link to a parent, a bind mount of an ancestor) ends the walk with
// "Folder loop: {path} leads back to {ancestor}", where the walk would otherwise run
// until path resolution gives up, visiting an exponential number of paths on the way.
[[nodiscard]] Result<void> walk_tree(const std::filesystem::path& dir, const TreeVisitor& visit);

}  // namespace baydock::bundle
