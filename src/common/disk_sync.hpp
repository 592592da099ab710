// Getting what a build wrote onto the disk before it is made current: a power cut after
// a build said it succeeded must find the new files whole, not names over empty files.
// Writeback is started early (as each large file is finished) so that the syncs at the
// end mostly find nothing left to write.
#pragma once

#include <filesystem>
#include <vector>

#include "common/result.hpp"

namespace baydock::common {

// Asks the kernel to start writing the file's dirty pages now, without waiting for them
// (sync_file_range SYNC_FILE_RANGE_WRITE). Best effort: nothing is reported.
void start_writeback(int fd);
void start_writeback(const std::filesystem::path& file);

// Every regular file and folder below `dir` and `dir` itself, deepest first: the order
// in which syncing them leaves each name on disk only after what it names. Links are
// not followed.
[[nodiscard]] Result<std::vector<std::filesystem::path>> sync_list(const std::filesystem::path& dir);

// Puts each path on disk (fdatasync for a file, fsync for a folder, in the order given)
// on a thread of its own, and waits for it: a stop of the program ends the wait at once
// with the stop's text, leaving the thread to finish on its own. The error:
// "Cannot write {path} to disk: {os error}".
[[nodiscard]] Result<void> sync_to_disk(std::vector<std::filesystem::path> paths);

// One path on disk, on the calling thread; the same error.
[[nodiscard]] Result<void> sync_path(const std::filesystem::path& path);

}  // namespace baydock::common
