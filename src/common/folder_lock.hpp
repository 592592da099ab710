// One build per folder: an exclusive lock on the folder itself, taken before anything in
// it is removed or written. It is flock(2) on the folder's own descriptor, so the kernel
// lets go of it whenever the holder ends, however it ends, and no lock file is left.
// Builds of both programs take it, so a desktop build and a command-line build into one
// folder exclude each other as two of either do.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/unique_fd.hpp"

namespace baydock::common {

class FolderLock {
public:
    // Locks `folder`, which is created first when missing (parents included; 0777 less
    // the umask). A folder that another holder has locked is refused at once: "A build is
    // already running in {folder}". A path that is a symbolic link or not a folder:
    // "{folder} is not a folder"; other failures: "Cannot lock {folder}: {os error}".
    // The lock is held on the folder that bears the name when it is taken (a folder
    // replaced under the name meanwhile is looked up again).
    [[nodiscard]] static Result<FolderLock> acquire(const std::filesystem::path& folder);
    // The same for a folder that must exist already: a missing one is "Cannot lock
    // {folder}: No such file or directory (os error 2)", and nothing is created.
    [[nodiscard]] static Result<FolderLock> acquire_existing(const std::filesystem::path& folder);
    // Locks a folder already open (one this build just made), refused as acquire is.
    [[nodiscard]] static Result<FolderLock> acquire_open(UniqueFd folder, const std::filesystem::path& shown);

    FolderLock(FolderLock&& other) noexcept;
    FolderLock& operator=(FolderLock&& other) noexcept;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    ~FolderLock();

    // The locked folder's descriptor (open for listing, close-on-exec).
    int fd() const { return fd_.get(); }

    // Waits until no lock of this program is held any more, at most `timeout`: the
    // desktop's close path lets its builds remove what they made before it ends.
    static bool wait_until_all_released(std::chrono::milliseconds timeout);

private:
    explicit FolderLock(UniqueFd fd);
    void release();
    UniqueFd fd_;
};

// "A build is already running in {folder}".
std::string build_running_error(const std::filesystem::path& folder);
// Whether `error` is that refusal, whatever form of the folder's path it names.
bool says_build_running(std::string_view error);

}  // namespace baydock::common
