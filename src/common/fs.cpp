#include "common/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include "common/os_error.hpp"

namespace baydock::common {
namespace {

Result<int> open_for_write(const std::filesystem::path& path, mode_t mode) {
    // O_NOFOLLOW refuses a link at the last component; a planted link is then removed so
    // the new file takes its place. A regular file with a second name (a hard link an
    // archive planted) is replaced too: truncating it would rewrite the other name's
    // bytes. Truncation waits until the file is known to be ours alone. Two tries are
    // enough: a racing re-plant fails loudly.
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) {
            int err = errno;
            if (err == EINTR) {
                --attempt;
                continue;
            }
            if (err != ELOOP) return fail(os_error_text(err));
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return fail(os_error_text(err));
            if (::unlink(path.c_str()) != 0) return fail(last_os_error());
            continue;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            std::string err = last_os_error();
            ::close(fd);
            return fail(err);
        }
        if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
            ::close(fd);
            if (::unlink(path.c_str()) != 0) return fail(last_os_error());
            continue;
        }
        if (S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) {
            std::string err = last_os_error();
            ::close(fd);
            return fail(err);
        }
        return fd;
    }
    return fail(os_error_text(ELOOP));
}

void close_quietly(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

}  // namespace

Result<OutputFile> OutputFile::create(const std::filesystem::path& path) {
    auto fd = open_for_write(path, 0666);
    if (!fd) return fail(fd.error());
    return OutputFile(*fd);
}

Result<OutputFile> OutputFile::create_executable(const std::filesystem::path& path) {
    auto fd = open_for_write(path, 0777);
    if (!fd) return fail(fd.error());
    // The open mode only applies to a new file; an existing one keeps its bits otherwise.
    if (::fchmod(*fd, 0755 & ~current_umask()) != 0) {
        std::string err = last_os_error();
        ::close(*fd);
        return fail(err);
    }
    return OutputFile(*fd);
}

OutputFile::OutputFile(OutputFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    if (this != &other) {
        close_quietly(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}
OutputFile::~OutputFile() { close_quietly(fd_); }

Result<void> OutputFile::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error());
        }
        // A write that takes nothing would otherwise be retried for ever.
        if (n == 0) return fail("failed to write whole buffer");
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Result<void> OutputFile::close() {
    int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return fail(last_os_error());
    return {};
}

Result<InputFile> InputFile::open(const std::filesystem::path& path) {
    for (;;) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) return InputFile(fd);
        if (errno != EINTR) return fail(last_os_error());
    }
}

InputFile::InputFile(InputFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
InputFile& InputFile::operator=(InputFile&& other) noexcept {
    if (this != &other) {
        close_quietly(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}
InputFile::~InputFile() { close_quietly(fd_); }

Result<size_t> InputFile::read(std::span<char> buffer) {
    for (;;) {
        ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return fail(last_os_error());
    }
}

Result<size_t> InputFile::read_full(std::span<char> buffer) {
    size_t total = 0;
    while (total < buffer.size()) {
        auto n = read(buffer.subspan(total));
        if (!n) return fail(n.error());
        if (*n == 0) break;
        total += *n;
    }
    return total;
}

Result<void> write_file(const std::filesystem::path& path, std::string_view bytes) {
    auto file = OutputFile::create(path);
    if (!file) return fail(file.error());
    if (auto w = file->write_all(bytes); !w) return w;
    return file->close();
}

Result<std::string> read_file(const std::filesystem::path& path) {
    auto file = InputFile::open(path);
    if (!file) return fail(file.error());
    std::string out;
    char buffer[65536];
    for (;;) {
        auto n = file->read(buffer);
        if (!n) return fail(n.error());
        if (*n == 0) break;
        out.append(buffer, *n);
    }
    return out;
}

Result<std::string> read_file_prefix(const std::filesystem::path& path, size_t limit) {
    // A plain open of a FIFO waits for a writer, maybe forever. Opened without waiting, a
    // FIFO that nobody writes reads as empty; the flag is then cleared so a live writer's
    // data is read as usual.
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(last_os_error());
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        std::string err = last_os_error();
        close_quietly(fd);
        return fail(err);
    }
    std::string out;
    // Sized once for a regular file, so a large one is not held twice while it grows.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        out.reserve(std::min(static_cast<size_t>(st.st_size), limit));
    char buffer[65536];
    while (out.size() < limit) {
        size_t want = std::min(sizeof buffer, limit - out.size());
        ssize_t n = ::read(fd, buffer, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::string err = last_os_error();
            close_quietly(fd);
            return fail(err);
        }
        if (n == 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    close_quietly(fd);
    return out;
}

Result<void> create_directories(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return fail(os_error_text(ec.value()));
    return {};
}

Result<void> remove_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0) return fail(last_os_error());
    return {};
}

Result<void> remove_tree(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return fail(os_error_text(ec.value()));
    return {};
}

bool exists_following_links(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

mode_t current_umask() {
    // /proc/self/status has "Umask:\t0022" on Linux 4.7 and later.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("Umask:")) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    }
    mode_t old = ::umask(022);
    ::umask(old);
    return old;
}

}  // namespace baydock::common
