// The all-or-nothing output of one build: its locks, its folder beside the bundle's, and
// the one commit that puts bundle, ISO and result in place together.
#include "bundle/bundle_build.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "bundle/checksums.hpp"
#include "bundle/iso_master.hpp"
#include "bundle/layout.hpp"
#include "common/disk_sync.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/os_error.hpp"
#include "common/stop.hpp"
#include "common/unique_fd.hpp"

namespace baydock::bundle {
namespace fs = std::filesystem;

namespace {

// Every folder of ours beside the bundle folder begins so: the new bundle's while it is
// built, and the last bundle's while it stands aside.
std::string our_prefix(const fs::path& folder) { return fmt::format(".{}.ov-baydock-", folder.filename().string()); }

constexpr std::string_view kBuildKind = "build";
constexpr std::string_view kLastKind = "last";
constexpr size_t kSuffixLength = 6;  // common::random_name_suffix
constexpr std::string_view kRecordSchema = "ov-baydock-commit/v1";

// Whether `name` is a folder of ours of `kind` for `folder`: "{prefix}{kind}-" and a
// suffix, exactly.
bool is_ours(const fs::path& folder, std::string_view name, std::string_view kind) {
    const std::string prefix = our_prefix(folder);
    if (!name.starts_with(prefix)) return false;
    name.remove_prefix(prefix.size());
    return name.size() == kind.size() + 1 + kSuffixLength && name.starts_with(kind) && name[kind.size()] == '-';
}

// The record of a commit under way: ".{name}.ov-baydock-commit" beside the folder.
fs::path record_path(const fs::path& folder) {
    return common::parent_folder(folder) / fmt::format(".{}.ov-baydock-commit", folder.filename().string());
}

// What a commit moves, in the order it moves it. Folder names are relative to the folder
// above the bundle folder; file paths are absolute, so a next build run from elsewhere
// finds them.
struct Move {
    std::string from;
    std::string to;
};

struct CommitRecord {
    std::string record;
    std::string folder;     // the bundle folder's name
    std::string new_name;   // the new bundle's folder
    std::string aside;      // where the last bundle steps aside without the exchange
    std::string checksums;  // SHA-256 of the new bundle's SHA256SUMS: tells it from the last
    std::vector<Move> files;
    std::vector<std::string> remove;
};

common::json::Decoded decode(const common::json::Value& v, Move& out) {
    Move move;
    const common::json::Field fields[] = {common::json::required("from", move.from),
                                          common::json::required("to", move.to)};
    if (auto r = common::json::read_record(v, "struct Move", fields); !r) return r;
    out = std::move(move);
    return {};
}

common::json::Decoded decode(const common::json::Value& v, CommitRecord& out) {
    CommitRecord record;
    const common::json::Field fields[] = {
        common::json::required("record", record.record),   common::json::required("folder", record.folder),
        common::json::required("new", record.new_name),    common::json::required("aside", record.aside),
        common::json::required("checksums", record.checksums), common::json::required("files", record.files),
        common::json::required("remove", record.remove),
    };
    if (auto r = common::json::read_record(v, "struct CommitRecord", fields); !r) return r;
    out = std::move(record);
    return {};
}

Result<std::string> record_text(const CommitRecord& record) {
    common::json::Ordered doc = common::json::Ordered::object();
    doc["record"] = record.record;
    doc["folder"] = record.folder;
    doc["new"] = record.new_name;
    doc["aside"] = record.aside;
    doc["checksums"] = record.checksums;
    doc["files"] = common::json::Ordered::array();
    for (const Move& move : record.files) doc["files"].push_back({{"from", move.from}, {"to", move.to}});
    doc["remove"] = record.remove;
    return common::json::to_pretty_text(doc);
}

// The digest of `dir`/SHA256SUMS, or "" when there is none to read.
std::string checksums_digest(const fs::path& dir) {
    auto digest = common::sha256_of_file(dir / layout::kChecksumsFile);
    return digest ? *digest : std::string();
}

bool exists_no_follow(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Syncs the folders that hold `paths`' names, each once.
Result<void> sync_parents(const std::vector<fs::path>& paths) {
    std::set<fs::path> folders;
    std::vector<fs::path> ordered;
    for (const auto& path : paths) {
        if (folders.insert(common::parent_folder(path)).second) ordered.push_back(common::parent_folder(path));
    }
    for (const auto& folder : ordered) {
        if (auto synced = common::sync_path(folder); !synced) return synced;
    }
    return {};
}

// Carries a commit out, step by step, each step one that may already have been done by a
// program killed midway: the new bundle into the folder's place (told from the last one
// by its SHA256SUMS), then each file to its name, then the stale files away; the folders
// above are synced, the record removed, and the last bundle with it. The first failure
// is returned: before the bundle moved, nothing has changed; after it, the record stays
// for the next build to finish. `last` gets where the last bundle stands.
Result<void> carry_out(const fs::path& parent, const CommitRecord& record, fs::path& last) {
    const fs::path folder = parent / record.folder;
    const fs::path fresh = parent / record.new_name;
    const fs::path aside = parent / record.aside;
    const fs::path record_file = record_path(folder);
    auto failed = [&](int err) {
        return fail(fmt::format("Cannot put the new bundle in place of {}: {}", folder.string(),
                                common::os_error_text(err)));
    };

    if (checksums_digest(folder) != record.checksums) {
        if (!exists_no_follow(fresh) || checksums_digest(fresh) != record.checksums)
            return fail(fmt::format("Cannot put the new bundle in place of {}: {} does not hold the bundle {} names",
                                    folder.string(), fresh.string(), record_file.string()));
        if (!exists_no_follow(folder)) {
            // Caught between the two renames that stand in for the exchange.
            if (::rename(fresh.c_str(), folder.c_str()) != 0) return failed(errno);
            if (exists_no_follow(aside)) last = aside;
        } else if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE) == 0) {
            last = fresh;
        } else {
            if (errno != EINVAL && errno != ENOSYS) return failed(errno);
            // A filesystem without the exchange: the last bundle steps aside, then the new
            // one takes the name. Both stay whole on disk throughout, and the name is
            // never missing for longer than one rename; the record says how to go on.
            if (::rename(folder.c_str(), aside.c_str()) != 0) return failed(errno);
            if (::rename(fresh.c_str(), folder.c_str()) != 0) {
                const int err = errno;
                (void)::rename(aside.c_str(), folder.c_str());
                return failed(err);
            }
            last = aside;
        }
    } else if (exists_no_follow(fresh)) {
        last = fresh;  // put in place before; what stands under the new name is the last
    } else if (exists_no_follow(aside)) {
        last = aside;
    }

    // From here on the bundle is in place: every step is tried, and the first failure
    // keeps the record for the next build.
    std::optional<std::string> first_failure;
    std::vector<fs::path> touched{folder};
    for (const Move& move : record.files) {
        touched.emplace_back(move.to);
        if (!exists_no_follow(move.from)) continue;
        if (::rename(move.from.c_str(), move.to.c_str()) != 0 && !first_failure)
            first_failure = fmt::format("Cannot put {} in place: {}", move.to, common::last_os_error());
    }
    for (const std::string& stale : record.remove) {
        struct stat st {};
        if (::lstat(stale.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            touched.emplace_back(stale);
            (void)::unlink(stale.c_str());
        }
    }
    if (auto synced = sync_parents(touched); !synced && !first_failure) first_failure = synced.error();
    if (first_failure) return fail(*first_failure);
    if (::unlink(record_file.c_str()) != 0 && errno != ENOENT) return fail(common::last_os_error());
    (void)common::sync_path(parent);
    return {};
}

// The record a killed build left beside `folder`, carried out; nothing when there is
// none. A record that cannot be read is refused, nothing touched: what it would have
// said cannot be guessed.
Result<void> finish_left_commit(const fs::path& folder) {
    const fs::path file = record_path(folder);
    if (!exists_no_follow(file)) return {};
    auto refused = [&](const std::string& why) {
        return fail(fmt::format("Cannot finish the build that {} records for {}: {}", file.string(), folder.string(),
                                why));
    };
    auto text = common::read_file_prefix(file, 1 << 20);
    if (!text) return refused(text.error());
    auto record = common::json::parse_as<CommitRecord>(*text);
    if (!record) return refused(record.error());
    if (record->record != kRecordSchema || record->folder != folder.filename().string())
        return refused(fmt::format("it is not a record of {}", kRecordSchema));
    // The names the killed build wrote are taken again (their lock files, left by the
    // kill, go with these locks): none may be written by a program that runs meanwhile.
    std::vector<common::NameLock> names;
    for (const Move& move : record->files) {
        auto lock = common::NameLock::acquire(move.to, fmt::format("Another build is writing {}", move.to));
        if (!lock) return refused(lock.error());
        names.push_back(std::move(*lock));
    }
    fs::path last;
    if (auto done = carry_out(common::parent_folder(folder), *record, last); !done) return refused(done.error());
    if (!last.empty()) (void)common::remove_tree(last);
    return {};
}

// What killed builds of `folder` left beside it. Only called with the folder's lock
// held and its commit record carried out, so none of it belongs to a build that still
// runs, or is a bundle that a commit still needs. A last bundle that stands aside while
// the folder is missing is put back, not deleted. Lock files that no program holds (a
// kill, or a power cut before their removal reached the disk, left them) go with the
// lock taken on them.
void remove_leftovers(const fs::path& folder) {
    std::error_code ec;
    std::vector<fs::path> ours, locks;
    for (fs::directory_iterator it(common::parent_folder(folder), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().native();
        if (is_ours(folder, name, kBuildKind) || is_ours(folder, name, kLastKind)) ours.push_back(it->path());
        if (auto named = common::NameLock::locked_by(it->path()); named && named->filename() != folder.filename())
            locks.push_back(*named);
    }
    for (const auto& named : locks) (void)common::NameLock::acquire(named, "");
    for (const auto& path : ours) {
        if (is_ours(folder, path.filename().native(), kLastKind) && !exists_no_follow(folder) &&
            ::rename(path.c_str(), folder.c_str()) == 0)
            continue;
        (void)common::remove_tree(path);
    }
}

// A new folder of ours beside `folder`: its path and its open descriptor.
Result<std::pair<fs::path, common::UniqueFd>> make_folder_beside(const fs::path& folder, std::string_view kind) {
    const fs::path parent = common::parent_folder(folder);
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path path = parent / fmt::format("{}{}-{}", our_prefix(folder), kind, common::random_name_suffix());
        if (::mkdir(path.c_str(), 0700) != 0) {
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

// A name the operator may give a path with nothing of its own: a link to a file, a
// missing name. A folder cannot be renamed over.
Result<void> check_name_free(const fs::path& path, std::string_view what, std::string_view alternative) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return fail(fmt::format("{} is a folder: {} cannot take its name; move it away or {}", path.string(), what,
                                alternative));
    return {};
}

// Whether `folder` is where a filesystem is mounted (bind mounts included, which share
// the disk of the folder above): it cannot be renamed away.
bool is_mount_point(const fs::path& folder, int fd) {
    struct statx sx {};
    if (::statx(AT_FDCWD, folder.c_str(), AT_SYMLINK_NOFOLLOW, 0, &sx) == 0 &&
        (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0)
        return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    struct stat held {}, parent {};
    return ::fstat(fd, &held) == 0 && ::stat(common::parent_folder(folder).c_str(), &parent) == 0 &&
           held.st_dev != parent.st_dev;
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

// Copies one regular file's bytes and mode, for a filesystem without hard links.
Result<void> copy_file(const fs::path& from, const fs::path& to, mode_t mode) {
    common::UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) return fail(common::last_os_error());
    common::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return fail(common::last_os_error());
    for (;;) {
        if (auto going = common::check_not_stopped(); !going) return going;
        const ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 64 << 20, 0);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(common::last_os_error());
        }
    }
    if (::fchmod(out.get(), mode & 07777) != 0) return fail(common::last_os_error());
    return {};
}

// Fills the new bundle's folder with the folder's files: hard links (the folder's own
// files are never written through them: every step that writes a file makes a new
// one), copies where the filesystem has no links; subfolders and links made anew.
Result<void> fill_from(const fs::path& folder, const fs::path& work) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path target = work / it->path().lexically_relative(folder);
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) return fail(common::last_os_error());
        if (S_ISDIR(st.st_mode)) {
            if (::mkdir(target.c_str(), 0700) != 0 || ::chmod(target.c_str(), (st.st_mode & 07777) | S_IRWXU) != 0)
                return fail(common::last_os_error());
        } else if (S_ISLNK(st.st_mode)) {
            fs::create_symlink(fs::read_symlink(it->path(), ec), target, ec);
            if (ec) return fail(common::os_error_text(ec.value()));
        } else if (S_ISREG(st.st_mode)) {
            if (::link(it->path().c_str(), target.c_str()) != 0) {
                if (errno != EXDEV && errno != EPERM && errno != EMLINK && errno != ENOTSUP && errno != ENOSYS)
                    return fail(common::last_os_error());
                if (auto copied = copy_file(it->path(), target, st.st_mode); !copied) return copied;
            }
        } else {
            return fail(common::not_regular_file_error(it->path(), st.st_mode));
        }
    }
    if (ec) return fail(common::os_error_text(ec.value()));
    return {};
}

}  // namespace

Result<BundleBuild> BundleBuild::begin(const BuildTargets& targets, std::string_view alternative, BuildStart start) {
    const fs::path folder = normal_folder(targets.folder);
    if (folder.filename().empty())
        return fail(fmt::format("{} cannot hold a bundle of its own: choose a folder inside it",
                                targets.folder.string()));
    auto not_a_folder = [&] { return fail(fmt::format("{} is not a folder: move it away or {}", folder.string(), alternative)); };
    struct stat st {};
    if (::lstat(folder.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return not_a_folder();
    if (targets.iso) {
        if (auto free = check_name_free(*targets.iso, "the ISO", alternative); !free) return fail(free.error());
    }

    // Someone's own folder is refused before anything of ours appears beside it; the
    // check is made again under the lock.
    if (auto reusable = layout::check_reusable_folder(folder, alternative); !reusable) return fail(reusable.error());
    if (auto made = common::create_directories(common::parent_folder(folder)); !made)
        return fail(fmt::format("Cannot lock {}: {}", folder.string(), made.error()));

    BundleBuild build;
    build.folder_ = folder;
    build.iso_ = targets.iso;
    build.stale_ = targets.stale;
    auto lock = common::NameLock::acquire(folder, common::build_running_error(folder));
    if (!lock) return fail(lock.error());
    build.folder_lock_.emplace(std::move(*lock));
    if (targets.iso) {
        auto iso_lock = common::NameLock::acquire(*targets.iso, fmt::format("Another build is writing {}", targets.iso->string()));
        if (!iso_lock) return fail(iso_lock.error());
        build.iso_lock_.emplace(std::move(*iso_lock));
    }

    if (auto finished = finish_left_commit(folder); !finished) return fail(finished.error());
    // Looked at again: the commit just finished may have put a bundle in place.
    const bool existed = ::lstat(folder.c_str(), &st) == 0;
    if (existed && !S_ISDIR(st.st_mode)) return not_a_folder();
    if (auto reusable = layout::check_reusable_folder(folder, alternative); !reusable) return fail(reusable.error());
    remove_leftovers(folder);
    if (::lstat(folder.c_str(), &st) == 0) {
        common::UniqueFd held(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!held) return fail(fmt::format("Cannot open {}: {}", folder.string(), common::last_os_error()));
        if (is_mount_point(folder, held.get()))
            return fail(fmt::format("{} is a mount point: the new bundle is built beside the folder and takes its place "
                                    "in one step, which cannot cross disks: choose a folder inside it",
                                    folder.string()));
    }

    auto work = make_folder_beside(folder, kBuildKind);
    if (!work)
        return fail(fmt::format("Cannot make the new bundle's folder beside {}: {}", folder.string(), work.error()));
    build.work_dir_ = std::move(work->first);
    // The folder keeps the access its owner gave it (a workspace shared with a group, or
    // closed to others), though a new one takes its place; never less than the owner's
    // own, which the build needs. A new bundle is for everyone who reads the media.
    const mode_t mode = existed && S_ISDIR(st.st_mode) ? (st.st_mode & 07777) | S_IRWXU : 0755;
    if (::fchmod(work->second.get(), mode) != 0)
        return fail(fmt::format("Cannot make the new bundle's folder beside {}: {}", folder.string(),
                                common::last_os_error()));
    if (start == BuildStart::from_folder && existed) {
        if (auto filled = fill_from(folder, build.work_dir_); !filled)
            return fail(fmt::format("Cannot make the new bundle's folder beside {}: {}", folder.string(),
                                    filled.error()));
    }
    return build;
}

BundleBuild::BundleBuild(BundleBuild&& other) noexcept
    : folder_(std::move(other.folder_)),
      work_dir_(std::exchange(other.work_dir_, {})),
      iso_(std::move(other.iso_)),
      stale_(std::move(other.stale_)),
      folder_lock_(std::move(other.folder_lock_)),
      iso_lock_(std::move(other.iso_lock_)),
      iso_image_(std::move(other.iso_image_)),
      files_(std::move(other.files_)),
      last_(std::move(other.last_)),
      committed_(std::exchange(other.committed_, true)) {
    other.folder_lock_.reset();
    other.iso_lock_.reset();
    other.iso_image_.reset();
    other.files_.clear();
}

BundleBuild::~BundleBuild() { discard(); }

void BundleBuild::discard() {
    // The temporary files go with their objects, before the locks.
    iso_image_.reset();
    files_.clear();
    if (!committed_ && !work_dir_.empty()) (void)common::remove_tree(work_dir_);
}

std::optional<fs::path> BundleBuild::staged_iso() const {
    if (!iso_image_) return std::nullopt;
    return iso_image_->path();
}

Result<void> BundleBuild::write_checksums(common::FileDigests& known) {
    // The image archive is the bulk of the bundle: its bytes start for the disk while the
    // checksums read it.
    common::start_writeback(work_dir_ / layout::kImagesArchive);
    if (auto sums = refresh_sha256sums(work_dir_, known); !sums) return fail(explain(sums.error()));
    return {};
}

Outcome<BundleBuild::IsoReport> BundleBuild::master_iso(std::string_view volume_label, common::FileDigests& known) {
    auto mastered = master_bundle_iso(work_dir_.string(), iso_->string(), volume_label, known);
    if (!mastered) {
        mastered.error().text = explain(std::move(mastered.error().text));
        return std::unexpected(std::move(mastered.error()));
    }
    // Its digest, when it was taken as the image streamed, is the staged file's: the
    // result describes the ISO before it takes its name.
    struct stat st {};
    if (mastered->digest && ::lstat(mastered->image.path().c_str(), &st) == 0)
        known.remember(st, std::move(*mastered->digest));
    iso_image_.emplace(std::move(mastered->image));
    return IsoReport{std::move(mastered->message), std::move(mastered->warnings)};
}

Result<void> BundleBuild::add_file(const fs::path& final_path, std::string_view bytes) {
    if (final_path.has_parent_path()) (void)common::create_directories(final_path.parent_path());
    struct stat st {};
    if (::lstat(final_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) return fail(common::os_error_text(EISDIR));
        // /dev/stdout, a FIFO: nothing to rename over; written once the bundle is in place.
        files_.push_back(Placed{final_path, std::nullopt, std::string(bytes)});
        return {};
    }
    auto file = common::StagedFile::create(final_path);
    if (!file) return fail(file.error());
    if (auto written = file->file().write_all(bytes); !written) return written;
    files_.push_back(Placed{final_path, std::move(*file), {}});
    return {};
}

Result<void> BundleBuild::write_failure_file(const fs::path& final_path, std::string_view bytes) {
    // What the failed build made goes first: on a full disk it holds the room the
    // document needs.
    discard();
    return common::replace_file(final_path, bytes);
}

Result<void> BundleBuild::commit() {
    if (auto going = common::check_not_stopped(); !going) return going;
    const std::string alternative = "choose another folder";
    if (iso_) {
        if (!iso_image_) return fail(fmt::format("{} was not mastered", iso_->string()));
        if (auto free = check_name_free(*iso_, "the ISO", alternative); !free) return fail(free.error());
    }
    for (const Placed& placed : files_) {
        if (auto free = check_name_free(placed.final_path, "the file", alternative); !free) return fail(free.error());
    }

    // Everything the commit makes current is on disk first: a power cut after the
    // record finds every file whole.
    auto listed = common::sync_list(work_dir_);
    if (!listed) return fail(explain(listed.error()));
    std::vector<fs::path> to_sync = std::move(*listed);
    if (iso_image_) to_sync.push_back(iso_image_->path());
    for (const Placed& placed : files_) {
        if (placed.staged) to_sync.push_back(placed.staged->path());
    }
    if (auto synced = common::sync_to_disk(std::move(to_sync)); !synced) return fail(explain(synced.error()));
    if (auto going = common::check_not_stopped(); !going) return going;

    const fs::path parent = common::parent_folder(folder_);
    CommitRecord record{.record = std::string(kRecordSchema),
                        .folder = folder_.filename().string(),
                        .new_name = work_dir_.filename().string(),
                        .aside = fmt::format("{}{}-{}", our_prefix(folder_), kLastKind, common::random_name_suffix()),
                        .checksums = checksums_digest(work_dir_)};
    if (record.checksums.empty())
        return fail(fmt::format("Cannot put the new bundle in place of {}: it has no {}", folder_.string(),
                                layout::kChecksumsFile));
    auto absolute = [](const fs::path& path) {
        std::error_code ec;
        fs::path made = fs::absolute(path, ec);
        return (ec ? path : made).lexically_normal().string();
    };
    if (iso_image_) record.files.push_back({absolute(iso_image_->path()), absolute(*iso_)});
    for (const Placed& placed : files_) {
        if (placed.staged) record.files.push_back({absolute(placed.staged->path()), absolute(placed.final_path)});
    }
    for (const fs::path& stale : stale_) record.remove.push_back(absolute(stale));
    auto text = record_text(record);
    if (!text) return fail(text.error());

    auto record_file = common::StagedFile::create(record_path(folder_));
    if (!record_file) return fail(fmt::format("Cannot write {}: {}", record_path(folder_).string(), record_file.error()));
    auto written = record_file->file().write_all(*text);
    if (written) written = record_file->sync();
    if (written) {
        auto placed = record_file->commit();
        if (!placed) written = fail(placed.error());
    }
    if (written) written = common::sync_path(parent);
    if (!written) {
        (void)::unlink(record_path(folder_).c_str());
        return fail(fmt::format("Cannot write {}: {}", record_path(folder_).string(), written.error()));
    }

    // The point of no return: whatever happens from here, the new bundle goes in place,
    // by this program or by the next build.
    common::StopShield shield;
    if (iso_image_) iso_image_->keep();
    for (Placed& placed : files_) {
        if (placed.staged) placed.staged->keep();
    }
    auto done = carry_out(parent, record, last_);
    if (!done && checksums_digest(folder_) != record.checksums) {
        // The bundle never moved: nothing is in place, and nothing will be.
        (void)::unlink(record_path(folder_).c_str());
        (void)common::sync_path(parent);
        for (const Move& move : record.files) (void)::unlink(move.from.c_str());
        return fail(done.error());
    }
    committed_ = true;
    iso_image_.reset();
    for (const Placed& placed : files_) {
        if (!placed.staged) (void)common::write_file(placed.final_path, placed.bytes);
    }
    files_.clear();
    // A last bundle that cannot be removed is the next build's to remove.
    if (!last_.empty()) (void)common::remove_tree(last_);
    if (!done) return fail(done.error());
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
