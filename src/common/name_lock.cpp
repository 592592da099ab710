// The name lock and the count of locks this program holds.
#include "common/name_lock.hpp"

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

constexpr std::string_view kLockSuffix = ".ov-baydock-lock";

// How many locks this program holds, for a stopped program's end.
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

}  // namespace

constexpr std::string_view kBuildRunning = "A build is already running in ";

std::string build_running_error(const std::filesystem::path& folder) {
    return fmt::format("{}{}", kBuildRunning, folder.string());
}

bool says_build_running(std::string_view error) { return error.starts_with(kBuildRunning); }

std::filesystem::path NameLock::file_of(const std::filesystem::path& path) {
    return parent_folder(path) / fmt::format(".{}{}", path.filename().string(), kLockSuffix);
}

std::optional<std::filesystem::path> NameLock::locked_by(const std::filesystem::path& file) {
    const std::string name = file.filename().string();
    if (name.size() <= 1 + kLockSuffix.size() || !name.starts_with('.') || !name.ends_with(kLockSuffix))
        return std::nullopt;
    return parent_folder(file) / name.substr(1, name.size() - 1 - kLockSuffix.size());
}

NameLock::NameLock(UniqueFd fd, std::filesystem::path file) : fd_(std::move(fd)), file_(std::move(file)) {
    HeldLocks::instance().add();
}

NameLock::NameLock(NameLock&& other) noexcept : fd_(std::move(other.fd_)), file_(std::move(other.file_)) {}

NameLock& NameLock::operator=(NameLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::move(other.fd_);
        file_ = std::move(other.file_);
    }
    return *this;
}

NameLock::~NameLock() { release(); }

void NameLock::release() {
    if (!fd_) return;
    // Removed while still held, so nobody can lock it in between; one who opened it just
    // before finds it gone from the name once locked, and looks again. Closing the only
    // descriptor of the open file lets go of the lock.
    (void)::unlink(file_.c_str());
    fd_.reset();
    HeldLocks::instance().remove();
}

Result<NameLock> NameLock::acquire(const std::filesystem::path& path, std::string_view busy) {
    const std::filesystem::path file = file_of(path);
    auto failed = [&](int err) { return fail(fmt::format("Cannot lock {}: {}", path.string(), os_error_text(err))); };
    // A holder removes the file as it lets go: a lock taken on a file that no longer
    // bears the name is let go of again, and the name looked up anew.
    for (int attempt = 0; attempt < 8; ++attempt) {
        // Close-on-exec, so no child of ours holds the lock after we let go of it.
        UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!fd) return failed(errno);
        struct stat held {};
        if (::fstat(fd.get(), &held) != 0) return failed(errno);
        if (!S_ISREG(held.st_mode))
            return fail(fmt::format("Cannot lock {}: {} is {}", path.string(), file.string(), file_kind(held.st_mode)));
        while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) return fail(std::string(busy));
            if (errno != EINTR) return failed(errno);
        }
        struct stat named {};
        if (::lstat(file.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
            return NameLock(std::move(fd), file);
    }
    return fail(fmt::format("Cannot lock {}: {} kept being replaced", path.string(), file.string()));
}

bool NameLock::wait_until_all_released(std::chrono::milliseconds timeout) {
    auto& held = HeldLocks::instance();
    std::unique_lock lock(held.mutex);
    return held.released.wait_for(lock, timeout, [&] { return held.count == 0; });
}

}  // namespace baydock::common
