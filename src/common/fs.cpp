#include "common/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <expected>
#include <fstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/beneath_cursor.hpp"
#include "common/os_error.hpp"
#include "common/text.hpp"

namespace baydock::common {
namespace {

Result<int> open_for_write(int dir_fd, const char* name, mode_t mode) {
    // O_NOFOLLOW refuses a link at the last component; a planted link is then removed so
    // the new file takes its place. A regular file with a second name (a hard link an
    // archive planted) is replaced too: truncating it would rewrite the other name's
    // bytes. Truncation waits until the file is known to be ours alone. Two tries are
    // enough: a racing re-plant fails loudly.
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::openat(dir_fd, name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) {
            int err = errno;
            if (err == EINTR) {
                --attempt;
                continue;
            }
            if (err != ELOOP) return fail(os_error_text(err));
            struct stat st {};
            if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
                return fail(os_error_text(err));
            if (::unlinkat(dir_fd, name, 0) != 0) return fail(last_os_error());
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
            if (::unlinkat(dir_fd, name, 0) != 0) return fail(last_os_error());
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

Result<int> open_for_write(const std::filesystem::path& path, mode_t mode) {
    return open_for_write(AT_FDCWD, path.c_str(), mode);
}

// The rest of an open file's bytes.
Result<std::string> read_rest(InputFile& file) {
    std::string out;
    char buffer[65536];
    for (;;) {
        auto n = file.read(buffer);
        if (!n) return fail(n.error());
        if (*n == 0) break;
        out.append(buffer, *n);
    }
    return out;
}

int dup_fd(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

// Where a path below a folder leads: the folder that holds the last name (or the place
// itself, with `name` empty), and the metadata of what is there, which is never a link.
struct Located {
    UniqueFd dir;
    std::string name;
    struct stat st {};
};

// The walk behind BeneathFolder (BeneathCursor): ".." steps back along the real
// folders the walk came through, so it can never leave the root, which a ".." resolved
// by the kernel after a linked folder could. EXDEV: the path leads out; any other error
// is the failing call's errno.
std::expected<Located, int> locate_beneath(int root, std::string_view relative) {
    if (relative.starts_with('/')) return std::unexpected(EXDEV);
    BeneathCursor at(root);
    auto reached = at.follow(path_names(relative));
    if (reached.err) return std::unexpected(reached.err);
    Located located{UniqueFd(dup_fd(at.fd())), std::move(reached.name), reached.st};
    if (!located.dir) return std::unexpected(errno);
    return located;
}

}  // namespace

std::vector<std::string_view> path_components(std::string_view path) {
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        size_t slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        if (!part.empty() && part != ".") parts.push_back(part);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return parts;
}

std::filesystem::path parent_folder(const std::filesystem::path& path) {
    return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

std::string_view file_kind(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFREG: return "a regular file";
        case S_IFDIR: return "a folder";
        case S_IFLNK: return "a symbolic link";
        case S_IFIFO: return "a FIFO";
        case S_IFSOCK: return "a socket";
        case S_IFCHR: return "a character device";
        case S_IFBLK: return "a block device";
        default: return "a special file";
    }
}

Result<BeneathFolder> BeneathFolder::open(const std::filesystem::path& dir) {
    int fd;
    do fd = ::open(dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(last_os_error());
    return BeneathFolder(UniqueFd(fd), dir);
}

std::string BeneathFolder::escape_error(std::string_view relative) const {
    return fmt::format("{} leads outside {} through a symbolic link", (path_ / relative).string(), path_.string());
}

std::string not_regular_file_error(const std::filesystem::path& path, mode_t mode) {
    return fmt::format("{} is {}, not a regular file", path.string(), file_kind(mode));
}

std::string BeneathFolder::not_regular_error(std::string_view relative, mode_t mode) const {
    return not_regular_file_error(path_ / relative, mode);
}

std::string BeneathFolder::error_text(std::string_view relative, int err) const {
    if (err == EXDEV) return escape_error(relative);
    return os_error_text(err);
}

Result<struct stat> BeneathFolder::stat(std::string_view relative) const {
    auto at = locate_beneath(fd_.get(), relative);
    if (!at) return fail(error_text(relative, at.error()));
    return at->st;
}

Result<InputFile> BeneathFolder::open_file(std::string_view relative) const {
    auto at = locate_beneath(fd_.get(), relative);
    if (!at) return fail(error_text(relative, at.error()));
    // A folder opens as a plain open would open it, and reading it fails as reading one
    // always does ("Is a directory").
    const bool folder = S_ISDIR(at->st.st_mode);
    if (!folder && !S_ISREG(at->st.st_mode)) return fail(not_regular_error(relative, at->st.st_mode));
    // Non-blocking and never a controlling terminal: should the name have been swapped
    // for a FIFO or a device since it was looked at, the open still returns at once and
    // the check below refuses it.
    const char* name = at->name.empty() ? "." : at->name.c_str();
    int fd;
    do fd = ::openat(at->dir.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(last_os_error());
    InputFile file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(last_os_error());
    if (!S_ISREG(st.st_mode) && !(folder && S_ISDIR(st.st_mode))) return fail(not_regular_error(relative, st.st_mode));
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(last_os_error());
    return file;
}

Result<std::string> BeneathFolder::read_file(std::string_view relative) const {
    auto file = open_file(relative);
    if (!file) return fail(file.error());
    return read_rest(*file);
}

Result<std::string> BeneathFolder::read_text(std::string_view relative) const {
    auto bytes = read_file(relative);
    if (bytes && !is_valid_utf8(*bytes)) return fail(std::string(kNotUtf8Text));
    return bytes;
}

Result<UniqueFd> BeneathFolder::open_folder(std::string_view relative) const {
    auto at = locate_beneath(fd_.get(), relative);
    if (!at) return fail(error_text(relative, at.error()));
    if (!S_ISDIR(at->st.st_mode)) return fail(os_error_text(ENOTDIR));
    const char* name = at->name.empty() ? "." : at->name.c_str();
    int fd;
    do fd = ::openat(at->dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(last_os_error());
    return UniqueFd(fd);
}

Result<std::string> read_file_beneath(const std::filesystem::path& dir, std::string_view relative) {
    auto folder = BeneathFolder::open(dir);
    if (!folder) return fail(folder.error());
    return folder->read_file(relative);
}

Result<std::string> read_text_beneath(const std::filesystem::path& dir, std::string_view relative) {
    auto folder = BeneathFolder::open(dir);
    if (!folder) return fail(folder.error());
    return folder->read_text(relative);
}

Result<InputFile> open_file_beneath(const std::filesystem::path& dir, std::string_view relative) {
    auto folder = BeneathFolder::open(dir);
    if (!folder) return fail(folder.error());
    return folder->open_file(relative);
}

Result<OutputFile> OutputFile::create(const std::filesystem::path& path) {
    auto fd = open_for_write(path, 0666);
    if (!fd) return fail(fd.error());
    return OutputFile(*fd);
}

Result<OutputFile> OutputFile::create_at(int dir_fd, const std::string& name) {
    auto fd = open_for_write(dir_fd, name.c_str(), 0666);
    if (!fd) return fail(fd.error());
    return OutputFile(*fd);
}

namespace {

// The executable modes of this program: 0755, less the umask unless `exact`.
constexpr mode_t kScriptMode = 0755;

Result<int> open_executable(const std::filesystem::path& path, bool exact) {
    auto fd = open_for_write(path, 0777);
    if (!fd) return fail(fd.error());
    UniqueFd owned(*fd);
    // The open mode only applies to a new file; an existing one keeps its bits otherwise.
    if (::fchmod(owned.get(), exact ? kScriptMode : kScriptMode & ~current_umask()) != 0) return fail(last_os_error());
    return owned.release();
}

}  // namespace

Result<OutputFile> OutputFile::create_executable(const std::filesystem::path& path) {
    auto fd = open_executable(path, false);
    if (!fd) return fail(fd.error());
    return OutputFile(*fd);
}

Result<OutputFile> OutputFile::create_script(const std::filesystem::path& path) {
    auto fd = open_executable(path, true);
    if (!fd) return fail(fd.error());
    return OutputFile(*fd);
}

OutputFile::OutputFile(OutputFile&& other) noexcept = default;
OutputFile& OutputFile::operator=(OutputFile&& other) noexcept = default;
OutputFile::~OutputFile() = default;

Result<void> OutputFile::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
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
    int fd = fd_.release();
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

InputFile::InputFile(InputFile&& other) noexcept = default;
InputFile& InputFile::operator=(InputFile&& other) noexcept = default;
InputFile::~InputFile() = default;

Result<size_t> InputFile::read(std::span<char> buffer) {
    for (;;) {
        ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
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
    return read_rest(*file);
}

Result<std::string> read_file_prefix(const std::filesystem::path& path, size_t limit) {
    // A plain open of a FIFO waits for a writer, maybe forever. Opened without waiting, a
    // FIFO that nobody writes reads as empty; the flag is then cleared so a live writer's
    // data is read as usual.
    UniqueFd file;
    do {
        file.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    } while (!file && errno == EINTR);
    if (!file) return fail(last_os_error());
    const int fd = file.get();
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(last_os_error());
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
        if (n < 0) return fail(last_os_error());
        if (n == 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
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
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return fail(last_os_error());
    }
    if (!S_ISDIR(st.st_mode)) return remove_file(path);
    open_up_folder(AT_FDCWD, path.c_str(), st.st_mode);
    UniqueFd folder;
    do folder.reset(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    while (!folder && errno == EINTR);
    if (!folder) return fail(last_os_error());
    if (auto emptied = remove_folder_contents(folder.get()); !emptied) return emptied;
    if (::rmdir(path.c_str()) != 0) return fail(last_os_error());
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
