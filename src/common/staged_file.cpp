// Files written under a temporary name and renamed into place once whole.
#include "common/staged_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "common/disk_sync.hpp"
#include "common/os_error.hpp"

namespace baydock::common {
namespace fs = std::filesystem;

namespace {

// For the final name "image.tar" the prefix is ".image.tar.partial-", which `create` follows with
// six random characters.
std::string leftover_prefix(const fs::path& final_path) {
    return fmt::format(".{}.partial-", final_path.filename().string());
}

// A descriptor holding `path`'s lock, or none while another program holds it.
UniqueFd lock_file(const fs::path& path) {
    // `O_NOFOLLOW` makes a symbolic link at the name fail to open, so no lock is ever taken
    // through one.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return fd;
    // With `LOCK_NB`, a lock held elsewhere fails at once and gives an empty descriptor; only
    // `EINTR` is retried.
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) return UniqueFd();
    }
    return fd;
}

}  // namespace

std::string random_name_suffix() {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937 engine{std::random_device{}()};
    // `sizeof` counts the terminating null, so the last index is 35 of the 36 characters.
    std::uniform_int_distribution<size_t> pick(0, sizeof(kAlphabet) - 2);
    std::string suffix;
    for (int i = 0; i < 6; ++i) suffix.push_back(kAlphabet[pick(engine)]);
    return suffix;
}

bool StagedFile::is_leftover_of(const fs::path& final_path, std::string_view name) {
    return name.starts_with(leftover_prefix(final_path));
}

Result<StagedFile> StagedFile::create(const fs::path& final_path) {
    const fs::path folder = parent_folder(final_path);
    {
        std::error_code ec;
        // The `error_code` form means an unreadable folder only skips the cleanup; the loop ends
        // at the first error.
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            // Only leftovers of this same final name are considered; another program's unlocked
            // leftover is removed, and the lock is dropped when `held` goes out of scope.
            if (!is_leftover_of(final_path, it->path().filename().native())) continue;
            // Locked: a program that runs is still writing it.
            if (UniqueFd held = lock_file(it->path())) (void)remove_file(it->path());
        }
    }
    // `O_EXCL` makes a name already taken fail with `EEXIST`; such a failure, or `EINTR`, tries
    // another random name, up to 100 attempts.
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path path = folder / (leftover_prefix(final_path) + random_name_suffix());
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            OutputFile file(fd);
            // The lock sits on a read-only descriptor of its own, so closing the write descriptor
            // in `commit` leaves it held until the rename.
            UniqueFd lock = lock_file(path);
            if (!lock) {
                // The error text is taken before `unlink` can change `errno`, so the failure
                // reported is the lock's.
                std::string error = last_os_error();
                ::unlink(path.c_str());
                return fail(error);
            }
            return StagedFile(std::move(file), std::move(lock), std::move(path), final_path);
        }
        if (errno != EEXIST && errno != EINTR) return fail(last_os_error());
    }
    // After 100 names already taken, the failure reads as `EEXIST`'s text.
    return fail(os_error_text(EEXIST));
}

StagedFile::StagedFile(OutputFile file, UniqueFd lock, fs::path path, fs::path final_path)
    : file_(std::move(file)), lock_(std::move(lock)), path_(std::move(path)), final_path_(std::move(final_path)) {}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : file_(std::move(other.file_)),
      lock_(std::move(other.lock_)),
      path_(std::move(other.path_)),
      final_path_(std::move(other.final_path_)) {
    // The moved-from object is emptied so that its destructor's `discard` unlinks nothing.
    other.file_.reset();
    other.path_.clear();
}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
    if (this != &other) {
        // The file this object staged so far is deleted before it takes the other's.
        discard();
        file_ = std::move(other.file_);
        lock_ = std::move(other.lock_);
        path_ = std::move(other.path_);
        final_path_ = std::move(other.final_path_);
        other.file_.reset();
        other.path_.clear();
    }
    return *this;
}

StagedFile::~StagedFile() { discard(); }

void StagedFile::discard() {
    file_.reset();
    // Unlinked while still locked, so another program's cleanup never finds this leftover unlocked
    // and removes it mid-write.
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
    lock_.reset();
}

// The file stays under its temporary name; once unlocked, a later `create` for the same final name
// removes it.
void StagedFile::keep() {
    file_.reset();
    path_.clear();
    lock_.reset();
}

Result<void> StagedFile::append(std::string_view bytes) {
    // 32 MiB. For example, two appends of 16 MiB reach it, start writeback and reset the count.
    constexpr uint64_t kWritebackEvery = 32 << 20;
    if (auto written = file_->write_all(bytes); !written) return written;
    if ((unflushed_ += bytes.size()) >= kWritebackEvery) {
        start_writeback(file_->fd());
        unflushed_ = 0;
    }
    return {};
}

Result<void> StagedFile::sync() {
    // Flushes the file's data and size, though not every other piece of metadata.
    if (::fdatasync(file_->fd()) != 0) return fail(last_os_error());
    return {};
}

Result<struct stat> StagedFile::commit() {
    start_writeback(file_->fd());
    // Closed first: a write the kernel reports only now must fail the file before it
    // takes the final name. The lock stays on a descriptor of its own until the rename.
    auto closed = file_->close();
    file_.reset();
    if (!closed) {
        discard();
        return fail(closed.error());
    }
    // The temporary file lies in the final name's own folder, so the rename replaces the final
    // name in one step.
    if (::rename(path_.c_str(), final_path_.c_str()) != 0) {
        std::string error = last_os_error();
        discard();
        return fail(error);
    }
    // Cleared so that no later `discard` unlinks whatever now holds the temporary name.
    path_.clear();
    lock_.reset();
    struct stat st {};
    // The metadata of the file now at the final name, taken after the rename.
    if (::lstat(final_path_.c_str(), &st) != 0) return fail(last_os_error());
    return st;
}

Result<void> replace_file(const fs::path& path, std::string_view bytes) {
    // A failure here shows up as the write's own error just below.
    if (path.has_parent_path()) (void)common::create_directories(path.parent_path());
    struct stat st {};
    // An existing entry that is neither a regular file nor a symbolic link, such as a device or a
    // FIFO, is written in place instead of being replaced by a rename.
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return write_file(path, bytes);
    auto file = StagedFile::create(path);
    if (!file) return fail(file.error());
    if (auto written = file->file().write_all(bytes); !written) return written;
    // The data is synced before the rename, so the final name never names a file whose bytes did
    // not reach the disk.
    if (auto synced = file->sync(); !synced) return synced;
    auto placed = file->commit();
    if (!placed) return fail(placed.error());
    // Syncing the folder makes the rename itself durable.
    return sync_path(parent_folder(path));
}

}  // namespace baydock::common
