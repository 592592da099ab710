// Writeback started early, and syncs that a stop does not wait for.
#include "common/disk_sync.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/os_error.hpp"
#include "common/stop.hpp"
#include "common/unique_fd.hpp"

namespace baydock::common {
namespace fs = std::filesystem;

// Offset 0 with length 0 covers the file to its end; the return value is dropped, so a failure
// goes unnoticed.
void start_writeback(int fd) { (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

void start_writeback(const fs::path& file) {
    // A path that is a symbolic link, or that cannot be opened, is skipped without a word.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) start_writeback(fd.get());
}

Result<std::vector<fs::path>> sync_list(const fs::path& dir) {
    std::vector<fs::path> files, folders{dir};
    std::error_code ec;
    // Any error, from the iterator or from reading an entry's type, ends the walk and is reported
    // below.
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        // symlink_status looks at the entry itself, so a link is neither listed nor entered.
        const auto type = it->symlink_status(ec).type();
        if (ec) break;
        if (type == fs::file_type::regular) files.push_back(it->path());
        else if (type == fs::file_type::directory) folders.push_back(it->path());
    }
    if (ec) return fail(fmt::format("Cannot write {} to disk: {}", dir.string(), os_error_text(ec.value())));
    // Files first, then folders from the deepest: a name is synced after what it names.
    std::vector<fs::path> ordered = std::move(files);
    // `folders` is in walk order with `dir` first, so reversing it puts each folder after those
    // inside it: dir, dir/a, dir/a/b becomes dir/a/b, dir/a, dir.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) ordered.push_back(std::move(*it));
    return ordered;
}

Result<void> sync_path(const fs::path& path) {
    auto failed = [&](int err) {
        return fail(fmt::format("Cannot write {} to disk: {}", path.string(), os_error_text(err)));
    };
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return failed(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return failed(errno);
    // A folder gets fsync so that its entries reach the disk.
    const int rc = S_ISDIR(st.st_mode) ? ::fsync(fd.get()) : ::fdatasync(fd.get());
    if (rc != 0) return failed(errno);
    return {};
}

namespace {

// Shared through a shared_ptr, so a detached thread can still store its outcome after the waiter
// has returned on a stop.
struct SyncJob {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Result<void>> outcome;
};

}  // namespace

Result<void> sync_to_disk(std::vector<fs::path> paths) {
    auto job = std::make_shared<SyncJob>();
    try {
        std::thread([job, paths = std::move(paths)] {
            Result<void> outcome;
            for (const auto& path : paths) {
                // The first failing path ends the loop, and its error becomes the outcome.
                if (outcome = sync_path(path); !outcome) break;
            }
            {
                std::lock_guard lock(job->mutex);
                job->outcome = std::move(outcome);
            }
            job->done.notify_all();
        }).detach();
    } catch (const std::system_error& error) {
        return fail(fmt::format("Cannot write to disk: {}", os_error_text(error.code().value())));
    }
    std::unique_lock lock(job->mutex);
    // The wait wakes every 100 ms to check for a stop; the predicate guards against spurious
    // wakeups.
    while (!job->done.wait_for(lock, std::chrono::milliseconds(100), [&] { return job->outcome.has_value(); })) {
        if (auto going = check_not_stopped(); !going) return going;
    }
    return std::move(*job->outcome);
}

}  // namespace baydock::common
