// Splits one large file (in practice a mastered ISO) into numbered parts that fit links or
// media that cannot take it whole, with SHA256SUMS and two scripts that join it again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "main/commands/arguments.hpp"

namespace baydock::commands {

// The most parts one run writes. The shell script joins "{name}.part-*" in glob order,
// which is the part order only while every index has three digits.
inline constexpr uint64_t kMaxChunkParts = 1000;

// Writes into `output_dir` the parts "{name}.part-{:03}" (each `chunk_size_bytes` long but
// the last), SHA256SUMS, "reassemble-{name}.sh" and "reassemble-{name}.bat", where {name}
// is the last component of `file_path`. SHA256SUMS keeps the lines of the folder's
// SHA256SUMS that are about other files (another file split into the same folder keeps
// its check), then lists the whole file and every part. Parts an earlier run left under
// the same name, and their lines, are removed first, so the script's glob takes in only
// this run's. Answers the part paths in part order. An empty `output_dir` is the working
// folder (the paths are then the bare names).
//
// The batch script joins the parts with "copy /b" in batches whose lines stay under
// cmd.exe's 8,191 characters, after checking that every part is there, and stops with an
// error before its checksum step when a part is missing or a copy fails.
//
// Refused before anything is removed or written: a source that is not a regular file
// ("{path} is a folder, not a regular file", or its own kind); a name the scripts cannot
// hold ("File name {name} cannot be used in a reassembly script") or SHA256SUMS cannot
// list so that `sha256sum -c` checks it ("File name {name} cannot be listed in
// SHA256SUMS: {why}", for "-" and line-breaking characters), and the name "SHA256SUMS"
// itself; a folder's SHA256SUMS that is not a regular file, or is larger than 16 MiB; and
// a source that is one of the files the run writes or removes, by device and inode
// ("{path} is {output}, a file this run would overwrite; choose another output folder").
//
// The source is read once through one 64 KiB buffer; memory does not grow with its size.
// Blocks its thread for the whole run (the desktop runs it on a worker of the runtime).
// Concurrent runs share nothing; two runs into the same folder overwrite each other.
// A failure leaves what was written so far in place.
[[nodiscard]] Result<std::vector<std::string>> chunk_file(const std::string& file_path, uint64_t chunk_size_bytes,
                                                          const std::string& output_dir);
// The same for the page's argument record.
[[nodiscard]] Result<std::vector<std::string>> chunk_file(const ChunkFileArgs& request);

}  // namespace baydock::commands
