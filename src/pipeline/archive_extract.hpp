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

// Reads `archive` once, as a stream, as a gzip stream holding a tar archive (its members
// one after the other, each checked against the CRC-32 and length of its trailer, which
// is read to its end), and unpacks it into `dest` (created when missing):
// - entry names land relative to `dest`: a leading "/" is dropped, "." parts are
//   ignored, and an entry with a ".." part (or naming `dest` itself) is skipped;
// - a folder on the way that is a symbolic link is followed only while it leads to a
//   folder inside `dest`; an entry that would be written outside through one fails the
//   unpacking, and nothing is created outside on the way;
// - existing files are overwritten by a new file in their place (another hard link to
//   the old one keeps its bytes); a symbolic link at a file's name is replaced, never
//   written through;
// - an entry whose name holds a control character (C0, DEL or C1: U+0080..U+009F, U+0085
//   among them), a line or paragraph separator (U+2028, U+2029), or is not UTF-8 fails
//   the unpacking (common::line_name_fault): it could not be listed on one line of
//   SHA256SUMS for every reader of it;
// - files, links and folders get the archive's modification time; files and folders its
//   permission bits without write for group and others (0755; folders keep their sticky
//   bit), with read and write for the owner added (and search on folders); no set-id
//   bits, no owner, no extended attributes; folders get theirs after every other entry,
//   and a folder the archive does not list gets 0755 less the umask;
// - a symbolic link is unpacked only when its target, resolved from where it lands the
//   way the kernel resolves it (links already unpacked followed), stays inside `dest`;
//   one that is absolute or climbs out fails the unpacking, and every link is judged
//   once more when the last entry is in, as later entries may have changed its way: one
//   that then reaches nothing inside `dest` (a dangling link, a loop) fails it too;
// - an entry deeper than 256 levels, or whose path is PATH_MAX bytes or longer (by its
//   name, or by where a link on the way puts it), fails the unpacking;
// - with `limits.for_iso`, an entry whose path the ISO tool would be given (the folder's
//   absolute path joined with the entry's, by its name or where it really lands) as
//   PATH_MAX bytes or longer fails the unpacking;
// - every file is created in the folder that was walked and checked, never by its path;
// - hard links point at an earlier entry of the archive; devices, FIFOs and sockets are
//   skipped.
// A damaged stream (a bad header included), a stream that is not gzip, a refused entry
// or a failed write ends the unpacking with the reader's or the file system's
// description ("Cannot unpack `{name}`: {why}", names escaped as
// common::escape_outside_text does), and everything the unpacking made in `dest`
// is removed again.
struct UnpackLimits {
    // The folder is to be mastered into an ISO: what the ISO tools cannot take is refused
    // as it is unpacked, not after every image was pulled.
    bool for_iso = false;
};

[[nodiscard]] Result<void> extract_tar_gz(common::InputFile& archive, const std::filesystem::path& dest,
                                          const UnpackLimits& limits = {});

}  // namespace baydock::pipeline
