// Owners of the kernel's handles: a file descriptor, and a folder listing (DIR*). Each
// closes what it holds on destruction; every module that holds a descriptor uses these.
#pragma once

#include <dirent.h>

#include <memory>
#include <utility>

#include "common/result.hpp"

namespace baydock::common {

// An owned file descriptor; -1 holds nothing. Closed on destruction or reset.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes what is held (a failed close is not reported) and holds `fd` instead.
    void reset(int fd = -1);
    // Hands the descriptor over without closing it.
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

struct DirClose {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
// An open folder listing; closed (with its descriptor) on destruction.
using UniqueDir = std::unique_ptr<DIR, DirClose>;

// A listing of the folder open at `fd`, on a duplicate of it (readdir moves the
// descriptor's position; `fd` stays the caller's). The error is the OS text.
[[nodiscard]] Result<UniqueDir> list_folder(int fd);
// A listing of the folder at `path`, links followed.
[[nodiscard]] Result<UniqueDir> list_folder(const char* path);

}  // namespace baydock::common
