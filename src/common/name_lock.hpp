// One writer per name: an exclusive lock taken on a name (a bundle folder, an ISO) before
// anything under it is removed or written. It is flock(2) on a lock file beside the name,
// ".{name}.ov-baydock-lock", which does not move with what bears the name: a folder that
// is swapped away, or missing for a moment between two renames, is still covered, so no
// second build can create or sweep it meanwhile. The kernel lets go of the lock whenever
// the holder ends, however it ends; a holder that lets go removes the file (a killed one
// leaves it, for the next holder to take). Both programs take it, so a desktop build and a
// command-line build of one name exclude each other as two of either do.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/unique_fd.hpp"

namespace baydock::common {

class NameLock {
public:
    // Locks `path`, whose folder must exist. While another holder has it, refused at once
    // with `busy`; other failures: "Cannot lock {path}: {os error}".
    [[nodiscard]] static Result<NameLock> acquire(const std::filesystem::path& path, std::string_view busy);

    NameLock(NameLock&& other) noexcept;
    NameLock& operator=(NameLock&& other) noexcept;
    NameLock(const NameLock&) = delete;
    NameLock& operator=(const NameLock&) = delete;
    ~NameLock();

    // The lock file of `path`.
    static std::filesystem::path file_of(const std::filesystem::path& path);
    // The path a lock file locks, when `file` is one.
    static std::optional<std::filesystem::path> locked_by(const std::filesystem::path& file);

    // Waits until no lock of this program is held any more, at most `timeout`: a stopped
    // program lets its builds remove what they made before it ends.
    static bool wait_until_all_released(std::chrono::milliseconds timeout);

private:
    NameLock(UniqueFd fd, std::filesystem::path file);
    void release();
    UniqueFd fd_;
    std::filesystem::path file_;
};

// "A build is already running in {folder}".
std::string build_running_error(const std::filesystem::path& folder);
// Whether `error` is that refusal, whatever form of the folder's path it names.
bool says_build_running(std::string_view error);

}  // namespace baydock::common
