// Unpacks a release bundle archive (gzip-compressed tar) into the staging folder. The tar
// reader only reads; every file, folder and link is written here, by the rules below,
// so that nothing an archive holds can reach outside the folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "common/fs.hpp"
#include "common/result.hpp"

namespace baydock::pipeline {

// Reads `archive` once, as a stream, as one gzip stream holding a tar archive, and
// unpacks it into `dest` (created when missing):
// - entry names land relative to `dest`: a leading "/" is dropped, "." parts are
//   ignored, and an entry with a ".." part (or naming `dest` itself) is skipped;
// - a folder on the way that is a symbolic link is followed only while it leads to a
//   folder inside `dest`; an entry that would be written outside through one fails the
//   unpacking, and nothing is created outside on the way;
// - existing files are overwritten by a new file in their place (another hard link to
//   the old one keeps its bytes); a symbolic link at a file's name is replaced, never
//   written through;
// - files, links and folders get the archive's modification time; files and folders its
//   permission bits limited to rwx (0777), no owner, no extended attributes; folders get
//   theirs after every other entry, so a read-only folder can still be filled;
// - a symbolic link is unpacked only when its target stays inside `dest` from where it
//   lands (relative, no ".." above `dest`); one that is absolute or climbs out fails
//   the unpacking;
// - every file is created in the folder that was walked and checked, never by its path;
// - hard links point at an earlier entry of the archive; devices, FIFOs and sockets are
//   skipped.
// A damaged stream (a bad header included), a stream that is not gzip, or a failed write
// ends the unpacking with the reader's or the file system's description; what was
// unpacked before stays.
// Whether a symbolic link in a folder `depth` levels below a destination, with `target`,
// points inside the destination: a relative target whose ".." parts never climb above it.
// The names are judged as written; reads below the folder follow links only within it
// (common::BeneathFolder), whatever a chain of links makes of them.
bool link_target_stays_inside(size_t depth, std::string_view target);

[[nodiscard]] Result<void> extract_tar_gz(common::InputFile& archive, const std::filesystem::path& dest);

}  // namespace baydock::pipeline
