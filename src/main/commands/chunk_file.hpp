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
// the last), SHA256SUMS (the whole file first, then every part), "reassemble-{name}.sh"
// and "reassemble-{name}.bat", where {name} is the last component of `file_path`. Parts an
// earlier run left under the same name are removed first, so the script's glob takes in
// only this run's. Answers the part paths in part order. An empty `output_dir` is the
// working folder (the paths are then the bare names).
//
// Refused before anything is removed or written: a source that is not a regular file
// ("{path} is a folder, not a regular file", or its own kind), and a source that is one
// of the files the run writes or removes, by device and inode ("{path} is {output}, a
// file this run would overwrite; choose another output folder").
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
