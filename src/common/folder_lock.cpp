// The folder lock and the count of locks this program holds.
#include "common/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/os_error.hpp"

namespace baydock::common {
namespace {

// How many locks this program holds, for the desktop's close path.
struct HeldLocks {
    std::mutex mutex;
    std::condition_variable released;
    size_t count = 0;

    static HeldLocks& instance() {
        static HeldLocks held;
        return held;
    }
    void add() {
        std::lock_guard lock(mutex);
        ++count;
    }
    void remove() {
        {
            std::lock_guard lock(mutex);
            --count;
        }
        released.notify_all();
    }
};

// 0 once `fd` is locked; else the errno of flock (EWOULDBLOCK: another holder has it).
int lock_now(int fd) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

}  // namespace

constexpr std::string_view kBuildRunning = "A build is already running in ";

std::string build_running_error(const std::filesystem::path& folder) {
    return fmt::format("{}{}", kBuildRunning, folder.string());
}

bool says_build_running(std::string_view error) { return error.starts_with(kBuildRunning); }

FolderLock::FolderLock(UniqueFd fd) : fd_(std::move(fd)) { HeldLocks::instance().add(); }

FolderLock::FolderLock(FolderLock&& other) noexcept : fd_(std::move(other.fd_)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::move(other.fd_);
    }
    return *this;
}

FolderLock::~FolderLock() { release(); }

void FolderLock::release() {
    if (!fd_) return;
    // Closing the only descriptor of the open folder lets go of the lock.
    fd_.reset();
    HeldLocks::instance().remove();
}

Result<FolderLock> FolderLock::acquire_open(UniqueFd folder, const std::filesystem::path& shown) {
    if (int err = lock_now(folder.get()); err != 0) {
        if (err == EWOULDBLOCK) return fail(build_running_error(shown));
        return fail(fmt::format("Cannot lock {}: {}", shown.string(), os_error_text(err)));
    }
    return FolderLock(std::move(folder));
}

namespace {

// Locks the folder that bears the name, looking the name up again should the folder be
// removed or replaced between the open and the lock (a build that just put its bundle
// in place): a few times at most. `create` makes a missing folder.
Result<FolderLock> lock_named(const std::filesystem::path& folder, bool create) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (create) {
            if (auto made = common::create_directories(folder); !made) {
                struct stat st {};
                if (::lstat(folder.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
                    return fail(fmt::format("{} is not a folder", folder.string()));
                return fail(fmt::format("Cannot lock {}: {}", folder.string(), made.error()));
            }
        }
        UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) {
            if (errno == ELOOP || errno == ENOTDIR) return fail(fmt::format("{} is not a folder", folder.string()));
            if (errno == ENOENT && create) continue;
            return fail(fmt::format("Cannot lock {}: {}", folder.string(), last_os_error()));
        }
        auto locked = FolderLock::acquire_open(std::move(fd), folder);
        if (!locked) return locked;
        struct stat held {}, named {};
        if (::fstat(locked->fd(), &held) == 0 && ::lstat(folder.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino)
            return locked;
    }
    return fail(fmt::format("Cannot lock {}: the folder kept being replaced", folder.string()));
}

}  // namespace

Result<FolderLock> FolderLock::acquire(const std::filesystem::path& folder) { return lock_named(folder, true); }

Result<FolderLock> FolderLock::acquire_existing(const std::filesystem::path& folder) {
    return lock_named(folder, false);
}

bool FolderLock::wait_until_all_released(std::chrono::milliseconds timeout) {
    auto& held = HeldLocks::instance();
    std::unique_lock lock(held.mutex);
    return held.released.wait_for(lock, timeout, [&] { return held.count == 0; });
}

}  // namespace baydock::common
