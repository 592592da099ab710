// The all-or-nothing life-cycle of one build on its bundle folder.
#include "bundle/bundle_build.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "bundle/layout.hpp"
#include "common/fs.hpp"
#include "common/os_error.hpp"
#include "common/staged_file.hpp"

namespace baydock::bundle {
namespace fs = std::filesystem;

namespace {

// Every name of ours beside the folder begins so: the new bundle's folder while it is
// built, and the last bundle's while it is removed.
std::string our_prefix(const fs::path& folder) { return fmt::format(".{}.ov-baydock-", folder.filename().string()); }

constexpr std::string_view kKinds[] = {"build", "last"};
constexpr size_t kSuffixLength = 6;  // common::random_name_suffix

// Whether `name` is one of ours for `folder`: "{prefix}{kind}-" and a suffix, exactly.
bool is_ours(const fs::path& folder, std::string_view name) {
    const std::string prefix = our_prefix(folder);
    if (!name.starts_with(prefix)) return false;
    name.remove_prefix(prefix.size());
    for (std::string_view kind : kKinds) {
        if (name.size() == kind.size() + 1 + kSuffixLength && name.starts_with(kind) && name[kind.size()] == '-')
            return true;
    }
    return false;
}

// What killed builds of `folder` left beside it. Only called with the folder's lock
// held, so none of it belongs to a build that still runs.
void remove_leftovers(const fs::path& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(common::parent_folder(folder), ec), end; !ec && it != end; it.increment(ec)) {
        if (is_ours(folder, it->path().filename().native())) (void)common::remove_tree(it->path());
    }
}

// A new folder of ours beside `folder`: its path and its open descriptor.
Result<std::pair<fs::path, common::UniqueFd>> make_folder_beside(const fs::path& folder, std::string_view kind) {
    const fs::path parent = common::parent_folder(folder);
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path path = parent / fmt::format("{}{}-{}", our_prefix(folder), kind, common::random_name_suffix());
        if (::mkdir(path.c_str(), 0777) != 0) {
            if (errno == EEXIST || errno == EINTR) continue;
            return fail(common::last_os_error());
        }
        common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) {
            std::string error = common::last_os_error();
            ::rmdir(path.c_str());
            return fail(error);
        }
        return std::pair{std::move(path), std::move(fd)};
    }
    return fail(common::os_error_text(EEXIST));
}

// The folder as the operations below name it: "." and ".." folded and no trailing "/",
// so that its last name is the folder's own and its parent the folder above it.
fs::path normal_folder(const fs::path& given) {
    fs::path folder = given.lexically_normal();
    if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
    const fs::path name = folder.filename();
    if (name.empty() || name == "." || name == "..") {
        std::error_code ec;
        fs::path absolute = fs::absolute(folder, ec).lexically_normal();
        if (!ec) folder = absolute.has_filename() || !absolute.has_relative_path() ? absolute : absolute.parent_path();
    }
    return folder;
}

}  // namespace

Result<BundleBuild> BundleBuild::begin(const fs::path& given, std::string_view alternative) {
    const fs::path folder = normal_folder(given);
    if (folder.filename().empty())
        return fail(fmt::format("{} cannot hold a bundle of its own: choose a folder inside it", given.string()));
    struct stat st {};
    const bool existed = ::lstat(folder.c_str(), &st) == 0;
    if (existed && !S_ISDIR(st.st_mode))
        return fail(fmt::format("{} is not a folder: move it away or {}", folder.string(), alternative));

    auto lock = common::FolderLock::acquire(folder);
    if (!lock) return fail(lock.error());
    if (auto reusable = layout::check_reusable_folder(folder, alternative); !reusable) return fail(reusable.error());
    remove_leftovers(folder);

    struct stat held {}, parent {};
    if (::fstat(lock->fd(), &held) == 0 && ::stat(common::parent_folder(folder).c_str(), &parent) == 0 &&
        held.st_dev != parent.st_dev)
        return fail(fmt::format("{} is a mount point: the new bundle is built beside the folder and takes its place in "
                                "one step, which cannot cross disks: choose a folder inside it",
                                folder.string()));

    auto work = make_folder_beside(folder, "build");
    if (!work)
        return fail(fmt::format("Cannot make the new bundle's folder beside {}: {}", folder.string(), work.error()));
    fs::path work_dir = std::move(work->first);
    // The folder keeps the access its owner gave it (a workspace shared with a group, or
    // closed to others), though a new one takes its place; never less than the owner's
    // own, which the build needs.
    if (existed) (void)::fchmod(work->second.get(), (st.st_mode & 07777) | S_IRWXU);
    // Held from the start: once in place, this folder bears the name the other builds lock.
    auto work_lock = common::FolderLock::acquire_open(std::move(work->second), work_dir);
    if (!work_lock) {
        (void)common::remove_tree(work_dir);
        return fail(work_lock.error());
    }
    return BundleBuild(folder, std::move(work_dir), std::move(*lock), std::move(*work_lock), !existed);
}

BundleBuild::BundleBuild(fs::path folder, fs::path work_dir, common::FolderLock folder_lock,
                         common::FolderLock work_lock, bool made_folder)
    : folder_(std::move(folder)),
      work_dir_(std::move(work_dir)),
      folder_lock_(std::move(folder_lock)),
      work_lock_(std::move(work_lock)),
      made_folder_(made_folder) {}

BundleBuild::BundleBuild(BundleBuild&& other) noexcept
    : folder_(std::move(other.folder_)),
      work_dir_(std::exchange(other.work_dir_, {})),
      folder_lock_(std::move(other.folder_lock_)),
      work_lock_(std::move(other.work_lock_)),
      committed_(std::exchange(other.committed_, true)),
      made_folder_(other.made_folder_) {}

BundleBuild::~BundleBuild() {
    if (committed_ || work_dir_.empty()) return;
    (void)common::remove_tree(work_dir_);
    // Only while it is still empty: a folder of someone else's doing stays.
    if (made_folder_) (void)::rmdir(folder_.c_str());
}

Result<void> BundleBuild::commit() {
    auto failed = [&](int err) {
        return fail(fmt::format("Cannot put the new bundle in place of {}: {}", folder_.string(),
                                common::os_error_text(err)));
    };
    // After the exchange the last bundle stands under the work folder's name.
    fs::path last = work_dir_;
    if (::renameat2(AT_FDCWD, work_dir_.c_str(), AT_FDCWD, folder_.c_str(), RENAME_EXCHANGE) != 0) {
        if (errno != EINVAL && errno != ENOSYS) return failed(errno);
        // A filesystem without the exchange: the last bundle steps aside, then the new
        // one takes the name. Both stay whole on disk throughout.
        auto aside = make_folder_beside(folder_, "last");
        if (!aside) return fail(fmt::format("Cannot put the new bundle in place of {}: {}", folder_.string(),
                                            aside.error()));
        last = aside->first;
        if (::rename(folder_.c_str(), last.c_str()) != 0) {
            const int err = errno;
            (void)common::remove_tree(last);
            return failed(err);
        }
        if (::rename(work_dir_.c_str(), folder_.c_str()) != 0) {
            const int err = errno;
            (void)::rename(last.c_str(), folder_.c_str());
            return failed(err);
        }
    }
    committed_ = true;
    // The new bundle is in place whatever happens now; a last bundle that cannot be
    // removed is the next build's to remove.
    (void)common::remove_tree(last);
    return {};
}

std::string BundleBuild::explain(std::string failure) const {
    if (!work_dir_.empty()) {
        const std::string work = work_dir_.string(), named = folder_.string();
        for (size_t at = failure.find(work); at != std::string::npos; at = failure.find(work, at + named.size()))
            failure.replace(at, work.size(), named);
    }
    if (!common::says_disk_full(failure)) return failure;
    const uint64_t last = tree_bytes(folder_);
    if (last == 0) return failure;
    return fmt::format("{}. The disk cannot hold the new bundle beside the last one: {} keeps the last bundle ({}) "
                       "until a new one is whole; removing it makes room",
                       failure, folder_.string(), size_text(last));
}

uint64_t tree_bytes(const fs::path& dir) {
    uint64_t total = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += static_cast<uint64_t>(st.st_size);
    }
    return total;
}

std::string size_text(uint64_t bytes) { return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6); }

}  // namespace baydock::bundle
