// Release archive unpacking: libarchive reads, this file decides where every byte goes.
#include "pipeline/archive_extract.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <zlib.h>

#include "common/archive_reader.hpp"
#include "common/beneath_cursor.hpp"
#include "common/os_error.hpp"
#include "common/text.hpp"

namespace baydock::pipeline {

namespace {

// The tar reader's block: large enough that reads are cheap, small enough to stay
// constant memory whatever the archive's size.
constexpr size_t kReadBlock = 256 * 1024;

// The deepest entry a release bundle may hold, its own name counted: far beyond any
// real bundle, and shallow enough that every later walk of the folder stays cheap.
constexpr size_t kMaxEntryDepth = 256;

using common::BeneathCursor;
using common::UniqueFd;

struct FileId {
    dev_t dev;
    ino_t ino;
    auto operator<=>(const FileId&) const = default;
};

std::optional<FileId> file_id(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

// An entry's name as parts below the destination, or nullopt when it must be skipped.
std::optional<std::vector<std::string>> name_parts(std::string_view name) {
    std::vector<std::string> parts;
    for (std::string_view part : common::path_components(name)) {
        if (part == "..") return std::nullopt;
        parts.emplace_back(part);
    }
    if (parts.empty()) return std::nullopt;
    return parts;
}

std::string joined(const std::vector<std::string>& parts, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        if (i) out += '/';
        out += parts[i];
    }
    return out;
}

// The real path, below the destination, of the entry `leaf` of the folder where `at` stands.
std::string below(const BeneathCursor& at, const std::string& leaf) {
    std::string path = at.relative();
    return path.empty() ? leaf : path + "/" + leaf;
}

// A real path below the destination as the folders that lead to it and its own name.
std::pair<std::vector<std::string>, std::string> split_path(std::string_view path) {
    std::vector<std::string> folders;
    for (std::string_view part : common::path_components(path)) folders.emplace_back(part);
    std::string leaf = std::move(folders.back());
    folders.pop_back();
    return {std::move(folders), std::move(leaf)};
}

// What extraction gives its owner on everything it makes, whatever the archive says: a
// file the owner cannot read or replace, or a folder it cannot empty, would lock every
// later build of the folder out.
constexpr mode_t kOwnerFileBits = S_IRUSR | S_IWUSR;
constexpr mode_t kOwnerFolderBits = S_IRWXU;
// What it keeps of the archive's own bits: never write for group and others, or another
// user of the machine could change a file after it was unpacked and before it is summed
// onto the media (a folder's sticky bit stays: it is the release's, and harmless then).
constexpr mode_t kKeptFileBits = 0755;
constexpr mode_t kKeptFolderBits = S_ISVTX | 0755;

// A name as messages show it: escaped, and whole unless it is so long that it would bury
// the rest (then cut where a character starts).
std::string shown_name(std::string_view name) {
    constexpr size_t kShown = 120;
    if (name.size() <= kShown + 20) return common::escape_outside_text(name);
    size_t cut = kShown;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return common::escape_outside_text(name.substr(0, cut)) + "...";
}

// The tar stream inside the release archive, inflated here rather than by the tar
// reader's gzip filter: that one checks neither the CRC-32 nor the length in a member's
// trailer, so a damaged archive unpacked as if it were whole, and a stream cut inside
// its trailer failed without a word. Concatenated members are read one after the
// other; bytes after the last member that start no other one are not the archive's.
class GzipSource {
public:
    explicit GzipSource(int fd) : fd_(fd), in_(kReadBlock), out_(kReadBlock) {}
    ~GzipSource() {
        if (ready_) inflateEnd(&z_);
    }
    GzipSource(const GzipSource&) = delete;
    GzipSource& operator=(const GzipSource&) = delete;

    Result<void> start() {
        if (inflateInit2(&z_, 15 + 16) != Z_OK) return fail("Out of memory for the gzip reader");
        ready_ = true;
        return {};
    }

    // The next inflated bytes; empty once the last member has ended and checked out.
    Result<std::string_view> next() {
        z_.next_out = out_.data();
        z_.avail_out = static_cast<uInt>(out_.size());
        while (!ended_ && z_.avail_out == out_.size()) {
            if (member_ended_) {
                if (z_.avail_in < 2 && !input_ended_) {
                    if (auto filled = refill(); !filled) return fail(filled.error());
                    continue;
                }
                if (z_.avail_in >= 2 && z_.next_in[0] == 0x1f && z_.next_in[1] == 0x8b) {
                    inflateReset(&z_);
                    member_ended_ = deflate_done_ = false;
                    continue;
                }
                ended_ = true;
                break;
            }
            if (z_.avail_in == 0) {
                if (input_ended_)
                    return fail(deflate_done_ ? "truncated gzip input: the stream ends inside its trailer, before the "
                                                "CRC-32 and length that check it"
                                              : "truncated gzip input");
                if (auto filled = refill(); !filled) return fail(filled.error());
                continue;
            }
            // Z_BLOCK stops at each block's end, where data_type tells that the last
            // block is done: what may still be missing is only the trailer.
            int rc = inflate(&z_, Z_BLOCK);
            if ((z_.data_type & 192) == 192) deflate_done_ = true;
            if (rc == Z_STREAM_END) {
                member_ended_ = true;
            } else if (rc != Z_OK) {
                return fail(fmt::format("damaged gzip input: {}", z_.msg ? z_.msg : "inflate failed"));
            }
        }
        return std::string_view(reinterpret_cast<const char*>(out_.data()), out_.size() - z_.avail_out);
    }

    // Inflates and checks what the tar reader leaves unread after the archive's end.
    Result<void> finish() {
        for (;;) {
            auto rest = next();
            if (!rest) return fail(rest.error());
            if (rest->empty()) return {};
        }
    }

    // The tar reader's read callback.
    static la_ssize_t read(struct archive* reader, void* self, const void** buffer) {
        auto* source = static_cast<GzipSource*>(self);
        auto bytes = source->next();
        if (!bytes) {
            source->error_ = bytes.error();
            archive_set_error(reader, EIO, "%s", bytes.error().c_str());
            return -1;
        }
        *buffer = bytes->data();
        return static_cast<la_ssize_t>(bytes->size());
    }

    // Why inflating failed, when the tar reader's error came from here.
    const std::optional<std::string>& error() const { return error_; }

private:
    Result<void> refill() {
        if (z_.avail_in > 0) std::memmove(in_.data(), z_.next_in, z_.avail_in);
        ssize_t n;
        do n = ::read(fd_, in_.data() + z_.avail_in, in_.size() - z_.avail_in);
        while (n < 0 && errno == EINTR);
        if (n < 0) return fail(common::last_os_error());
        if (n == 0) input_ended_ = true;
        z_.next_in = in_.data();
        z_.avail_in += static_cast<uInt>(n);
        return {};
    }

    int fd_;
    z_stream z_{};
    bool ready_ = false;
    bool input_ended_ = false;
    bool deflate_done_ = false;
    bool member_ended_ = false;
    bool ended_ = false;
    std::vector<unsigned char> in_, out_;
    std::optional<std::string> error_;
};

// The tar reader's account of its last failure, or the gzip stream's when that is what
// failed underneath it.
std::string reader_error(struct archive* reader, const GzipSource& source) {
    return source.error() ? *source.error() : common::archive_error_text(reader);
}

// One unpacking: the destination folder, open, what it made there, and the folders whose
// metadata waits.
class Unpacker {
public:
    Unpacker(std::filesystem::path dest, UniqueFd root, const GzipSource& source, const UnpackLimits& limits)
        : dest_(std::move(dest)), root_(std::move(root)), source_(source), limits_(limits) {
        if (limits_.for_iso) {
            std::error_code ec;
            std::string absolute = std::filesystem::absolute(dest_, ec).lexically_normal().native();
            while (absolute.size() > 1 && absolute.ends_with('/')) absolute.pop_back();
            iso_dir_ = ec ? dest_.native() : absolute;
        }
    }

    Result<void> unpack(struct archive* reader, struct archive_entry* entry);
    // Every link this unpacking made, judged again in the finished tree: a later entry
    // may have made a link of a name that an earlier link's target passes through.
    Result<void> check_links();
    Result<void> apply_folder_metadata();
    // Removes everything this unpacking made, newest first. What was there before stays,
    // but for files the archive replaced: those went when the archive's took their place.
    void roll_back();

private:
    struct PendingFolder {
        std::vector<std::string> parts;
        mode_t mode;
        struct timespec mtime;
    };

    // The folder named by parts[0..count), each part walked without following links
    // except links that lead, the way the kernel resolves them, to a folder inside the
    // destination; missing folders are created when `create` is set.
    Result<BeneathCursor> open_folder(const std::vector<std::string>& parts, size_t count, bool create,
                                      std::string_view entry_name);
    // Refuses an entry whose name is deeper or longer than a bundle may have.
    Result<void> check_name(const std::vector<std::string>& parts, std::string_view name) const;
    // The same for where the entry really lands: a link on the way may put it deeper.
    Result<void> check_place(const BeneathCursor& parent, const std::string& leaf, std::string_view name) const;
    // Refuses, for a folder that is mastered into an ISO, a path below it that the ISO
    // tool would be given as longer than it takes.
    Result<void> check_iso_length(size_t length, std::string_view name) const;
    // Records the new entry `leaf` of the folder where `parent` stands, for roll_back.
    void made(const BeneathCursor& parent, const std::string& leaf);
    // Judges the link `leaf` that now stands in the folder of `parent` by where the kernel
    // will take it; once the tree is whole (`finished`), a link that reaches nothing is
    // refused too.
    Result<void> judge_link(const BeneathCursor& parent, const std::string& leaf, std::string_view name,
                            bool finished = false);

    Result<void> write_file(struct archive* reader, struct archive_entry* entry, int parent, const std::string& leaf,
                            std::string_view name, mode_t mode, const struct timespec& mtime);
    Result<void> clear_for_link(int parent, const std::string& leaf, std::string_view name);
    Result<void> clear_for_file(int parent, const std::string& leaf, std::string_view name);

    std::string cannot(std::string_view name, std::string_view why) const {
        return fmt::format("Cannot unpack `{}`: {}", shown_name(name), why);
    }
    std::string points_outside(std::string_view name, std::string_view target) const {
        return cannot(name, fmt::format("the symbolic link points outside `{}` (to `{}`)", dest_.string(),
                                        common::escape_outside_text(target)));
    }
    std::string points_nowhere(std::string_view name, std::string_view target) const {
        return cannot(name, fmt::format("the symbolic link points to nothing inside `{}` (to `{}`)", dest_.string(),
                                        common::escape_outside_text(target)));
    }

    std::filesystem::path dest_;
    UniqueFd root_;
    const GzipSource& source_;
    UnpackLimits limits_;
    std::string iso_dir_;  // dest_ as the ISO tool will see it: absolute, no trailing "/"
    std::vector<PendingFolder> folders_;
    std::set<FileId> made_folders_;       // folders this unpacking created
    std::vector<std::string> made_tops_;  // real paths of what it made in folders that were there before
    std::vector<std::string> links_;      // real paths of every link it made
};

Result<BeneathCursor> Unpacker::open_folder(const std::vector<std::string>& parts, size_t count, bool create,
                                            std::string_view entry_name) {
    BeneathCursor at(root_.get());
    for (size_t i = 0; i < count; ++i) {
        const std::string& part = parts[i];
        struct stat st {};
        if (::fstatat(at.fd(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT || !create) return fail(cannot(entry_name, common::last_os_error()));
            if (auto placed = check_place(at, part, entry_name); !placed) return fail(placed.error());
            if (::mkdirat(at.fd(), part.c_str(), kKeptFolderBits & 0777) != 0 && errno != EEXIST)
                return fail(cannot(entry_name, common::last_os_error()));
            made(at, part);
            if (int err = at.enter(part)) return fail(cannot(entry_name, common::os_error_text(err)));
            if (auto id = file_id(at.fd())) made_folders_.insert(*id);
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (int err = at.enter(part)) return fail(cannot(entry_name, common::os_error_text(err)));
            continue;
        }
        if (!S_ISLNK(st.st_mode)) return fail(cannot(entry_name, common::os_error_text(ENOTDIR)));
        // A link: taken only when it leads, as the kernel will resolve it, to a folder
        // inside the destination.
        auto reached = at.follow({part});
        if (reached.err == EXDEV)
            return fail(fmt::format("`{}` would be written outside `{}` through the symbolic link `{}`",
                                    shown_name(entry_name), dest_.string(), shown_name(joined(parts, i + 1))));
        if (reached.err) return fail(cannot(entry_name, common::os_error_text(reached.err)));
        if (!S_ISDIR(reached.st.st_mode)) return fail(cannot(entry_name, common::os_error_text(ENOTDIR)));
        if (!reached.name.empty()) {
            if (int err = at.enter(reached.name)) return fail(cannot(entry_name, common::os_error_text(err)));
        }
    }
    return at;
}

Result<void> Unpacker::check_name(const std::vector<std::string>& parts, std::string_view name) const {
    if (parts.size() > kMaxEntryDepth)
        return fail(cannot(name, fmt::format("it lies {} folders deep, deeper than the {} a bundle may have",
                                             parts.size(), kMaxEntryDepth)));
    const size_t length = joined(parts, parts.size()).size();
    if (length >= PATH_MAX)
        return fail(cannot(name, fmt::format("its path is {} bytes long, longer than the {} bytes a path may have",
                                             length, PATH_MAX - 1)));
    return check_iso_length(length, name);
}

Result<void> Unpacker::check_iso_length(size_t length, std::string_view name) const {
    if (!limits_.for_iso) return {};
    // xorriso makes the folder it is given absolute and refuses a path of PATH_MAX bytes
    // or more ("much too long"); genisoimage refuses the same of the path as given,
    // which is never longer. Found now, it fails before any image is pulled.
    if (const size_t whole = iso_dir_.size() + 1 + length; whole >= PATH_MAX)
        return fail(cannot(name, fmt::format("the ISO tool would be given it as a path of {} bytes below {}, longer "
                                             "than the {} bytes it takes",
                                             whole, iso_dir_, PATH_MAX - 1)));
    return {};
}

Result<void> Unpacker::check_place(const BeneathCursor& parent, const std::string& leaf,
                                   std::string_view name) const {
    if (const size_t depth = parent.depth() + 1; depth > kMaxEntryDepth)
        return fail(cannot(name, fmt::format("it lies {} folders deep, deeper than the {} a bundle may have", depth,
                                             kMaxEntryDepth)));
    const size_t length = below(parent, leaf).size();
    if (length >= PATH_MAX)
        return fail(cannot(name, fmt::format("its path is {} bytes long, longer than the {} bytes a path may have",
                                             length, PATH_MAX - 1)));
    return check_iso_length(length, name);
}

void Unpacker::made(const BeneathCursor& parent, const std::string& leaf) {
    auto id = file_id(parent.fd());
    if (id && made_folders_.contains(*id)) return;  // it goes with its folder
    made_tops_.push_back(below(parent, leaf));
}

Result<void> Unpacker::judge_link(const BeneathCursor& parent, const std::string& leaf, std::string_view name,
                                  bool finished) {
    auto at = parent.clone();
    if (!at) return fail(cannot(name, at.error()));
    auto reach = common::link_reach(*at, leaf);
    if (!reach) return fail(cannot(name, reach.error()));
    if (*reach == common::LinkReach::inside || (*reach == common::LinkReach::nowhere && !finished)) return {};
    char target[PATH_MAX] = {};
    ssize_t n = ::readlinkat(parent.fd(), leaf.c_str(), target, sizeof target - 1);
    const std::string_view text(target, n > 0 ? static_cast<size_t>(n) : 0);
    return fail(*reach == common::LinkReach::outside ? points_outside(name, text) : points_nowhere(name, text));
}

Result<void> Unpacker::write_file(struct archive* reader, struct archive_entry* entry, int parent,
                                  const std::string& leaf, std::string_view name, mode_t mode,
                                  const struct timespec& mtime) {
    // Created in the folder the caller walked and found inside, never by its path again:
    // a folder swapped for a link since then cannot redirect it. OutputFile replaces a
    // link planted at the name instead of writing through it.
    auto file = common::OutputFile::create_at(parent, leaf);
    if (!file) return fail(cannot(name, file.error()));

    int64_t position = 0;
    for (;;) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        int rc = archive_read_data_block(reader, &block, &size, &offset);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return fail(reader_error(reader, source_));
        if (offset != position) {  // a hole of a sparse file
            if (::lseek(file->fd(), offset, SEEK_SET) < 0) return fail(cannot(name, common::last_os_error()));
            position = offset;
        }
        if (auto w = file->write_all(std::string_view(static_cast<const char*>(block), size)); !w)
            return fail(cannot(name, w.error()));
        position += static_cast<int64_t>(size);
    }
    // A sparse file may end in a hole.
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > position &&
        ::ftruncate(file->fd(), archive_entry_size(entry)) != 0)
        return fail(cannot(name, common::last_os_error()));
    struct timespec times[2] = {mtime, mtime};
    if (::fchmod(file->fd(), (mode & kKeptFileBits) | kOwnerFileBits) != 0 || ::futimens(file->fd(), times) != 0)
        return fail(cannot(name, common::last_os_error()));
    if (auto c = file->close(); !c) return fail(cannot(name, c.error()));
    return {};
}

Result<void> Unpacker::clear_for_link(int parent, const std::string& leaf, std::string_view name) {
    struct stat st {};
    if (::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
    // An empty folder gives way as GNU tar lets it; a folder with something in it stays.
    int flags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
    if (::unlinkat(parent, leaf.c_str(), flags) != 0) return fail(cannot(name, common::last_os_error()));
    return {};
}

Result<void> Unpacker::clear_for_file(int parent, const std::string& leaf, std::string_view name) {
    struct stat st {};
    if (::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) return {};
    // Replaced as tar replaces it, not rewritten in place: a hard link at the name would
    // carry the new bytes to its other names, and a read-only file would refuse them.
    if (::unlinkat(parent, leaf.c_str(), 0) != 0) return fail(cannot(name, common::last_os_error()));
    return {};
}

Result<void> Unpacker::unpack(struct archive* reader, struct archive_entry* entry) {
    const char* raw = archive_entry_pathname_utf8(entry);
    if (!raw) raw = archive_entry_pathname(entry);
    std::string_view name = raw ? raw : "";
    auto parts = name_parts(name);
    if (!parts) return {};
    if (auto fits = check_name(*parts, name); !fits) return fits;
    // A name that is not one line of UTF-8 would break the SHA256SUMS line that lists it
    // (or forge another one), and could act on the terminal that shows it.
    if (auto fault = common::line_name_fault(name)) return fail(cannot(name, *fault));

    struct timespec mtime {};
    if (archive_entry_mtime_is_set(entry)) {
        mtime.tv_sec = archive_entry_mtime(entry);
        mtime.tv_nsec = archive_entry_mtime_nsec(entry);
    } else {
        mtime.tv_nsec = UTIME_OMIT;
    }
    mode_t mode = archive_entry_perm(entry) & 07777;
    const std::string& leaf = parts->back();

    if (const char* link_raw = archive_entry_hardlink_utf8(entry) ? archive_entry_hardlink_utf8(entry)
                                                                   : archive_entry_hardlink(entry)) {
        auto target = name_parts(link_raw);
        if (!target || *target == *parts) return {};
        auto from = open_folder(*target, target->size() - 1, false, name);
        if (!from) return fail(from.error());
        auto parent = open_folder(*parts, parts->size() - 1, true, name);
        if (!parent) return fail(parent.error());
        if (auto placed = check_place(*parent, leaf, name); !placed) return placed;
        if (auto c = clear_for_link(parent->fd(), leaf, name); !c) return c;
        // Without AT_SYMLINK_FOLLOW a link target is linked as the link itself, which
        // then stands somewhere else than the one it copies: it is judged anew.
        if (::linkat(from->fd(), target->back().c_str(), parent->fd(), leaf.c_str(), 0) != 0)
            return fail(cannot(name, common::last_os_error()));
        made(*parent, leaf);
        struct stat st {};
        if (::fstatat(parent->fd(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return {};
        links_.push_back(below(*parent, leaf));
        return judge_link(*parent, leaf, name);
    }

    switch (archive_entry_filetype(entry)) {
        case AE_IFDIR: {
            auto folder = open_folder(*parts, parts->size(), true, name);
            if (!folder) return fail(folder.error());
            folders_.push_back({std::move(*parts), mode, mtime});
            return {};
        }
        case AE_IFREG: {
            auto parent = open_folder(*parts, parts->size() - 1, true, name);
            if (!parent) return fail(parent.error());
            if (auto placed = check_place(*parent, leaf, name); !placed) return placed;
            if (auto c = clear_for_file(parent->fd(), leaf, name); !c) return c;
            made(*parent, leaf);
            return write_file(reader, entry, parent->fd(), leaf, name, mode, mtime);
        }
        case AE_IFLNK: {
            const char* target = archive_entry_symlink_utf8(entry);
            if (!target) target = archive_entry_symlink(entry);
            if (!target) return fail(cannot(name, "the symbolic link has no target"));
            auto parent = open_folder(*parts, parts->size() - 1, true, name);
            if (!parent) return fail(parent.error());
            if (auto placed = check_place(*parent, leaf, name); !placed) return placed;
            // Judged from the folder the link really lands in, following the links
            // already there as the kernel will: before anything at its name gives way,
            // and once more where it stands.
            {
                auto at = parent->clone();
                if (!at) return fail(cannot(name, at.error()));
                auto outside = common::target_leads_outside(*at, target);
                if (!outside) return fail(cannot(name, outside.error()));
                if (*outside) return fail(points_outside(name, target));
            }
            if (auto c = clear_for_link(parent->fd(), leaf, name); !c) return c;
            if (::symlinkat(target, parent->fd(), leaf.c_str()) != 0)
                return fail(cannot(name, common::last_os_error()));
            made(*parent, leaf);
            struct timespec times[2] = {mtime, mtime};
            (void)::utimensat(parent->fd(), leaf.c_str(), times, AT_SYMLINK_NOFOLLOW);
            links_.push_back(below(*parent, leaf));
            return judge_link(*parent, leaf, name);
        }
        default:
            return {};  // devices, FIFOs, sockets: nothing a release bundle needs
    }
}

Result<void> Unpacker::check_links() {
    for (const auto& path : links_) {
        auto [folders, leaf] = split_path(path);
        BeneathCursor at(root_.get());
        // A folder on the way that is gone or no longer a folder took the link with it.
        if (at.walk_to(folders) != 0) continue;
        struct stat st {};
        if (::fstatat(at.fd(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) continue;
        if (auto judged = judge_link(at, leaf, path, true); !judged) return judged;
    }
    return {};
}

void Unpacker::roll_back() {
    for (auto it = made_tops_.rbegin(); it != made_tops_.rend(); ++it) {
        auto [folders, leaf] = split_path(*it);
        BeneathCursor at(root_.get());
        if (at.walk_to(folders) != 0) continue;  // gone with something removed before
        (void)common::remove_entry(at.fd(), leaf);
    }
}

Result<void> Unpacker::apply_folder_metadata() {
    // Deepest first: a parent's permissions must not lock out its children's update.
    std::sort(folders_.begin(), folders_.end(),
              [](const PendingFolder& a, const PendingFolder& b) { return a.parts > b.parts; });
    for (const auto& folder : folders_) {
        std::string name = joined(folder.parts, folder.parts.size());
        auto parent = open_folder(folder.parts, folder.parts.size() - 1, false, name);
        if (!parent) return fail(parent.error());
        const std::string& leaf = folder.parts.back();
        struct stat st {};
        // Whatever replaced the folder later in the archive keeps its own metadata; a link
        // is never followed here.
        if (::fstatat(parent->fd(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
        struct timespec times[2] = {folder.mtime, folder.mtime};
        if (::fchmodat(parent->fd(), leaf.c_str(), (folder.mode & kKeptFolderBits) | kOwnerFolderBits, 0) != 0 ||
            ::utimensat(parent->fd(), leaf.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
            return fail(cannot(name, common::last_os_error()));
    }
    return {};
}

}  // namespace

Result<void> extract_tar_gz(common::InputFile& archive, const std::filesystem::path& dest,
                            const UnpackLimits& limits) {
    if (auto made = common::create_directories(dest); !made) return fail(made.error());
    UniqueFd root(::open(dest.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) return fail(common::last_os_error());

    // The reader would take uncompressed input too, and once opening has failed it no
    // longer tells which filter it saw; a release archive is always gzip, which its
    // first two bytes say.
    unsigned char magic[2] = {};
    ssize_t got;
    do got = ::pread(archive.fd(), magic, sizeof magic, 0);
    while (got < 0 && errno == EINTR);
    if (got == 0) return fail("The archive is empty (0 bytes)");
    if (got > 0 && (got < 2 || magic[0] != 0x1f || magic[1] != 0x8b)) return fail("The archive is not a gzip stream");

    GzipSource source(archive.fd());
    if (auto started = source.start(); !started) return started;
    common::ArchiveReader reader = common::new_archive_reader();
    if (!reader) return fail("Out of memory for the tar reader");
    archive_read_support_format_tar(reader.get());
    // Opening already reads the start of the stream to tell the format: a stream cut
    // short there fails here.
    if (archive_read_open(reader.get(), &source, nullptr, &GzipSource::read, nullptr) != ARCHIVE_OK)
        return fail(reader_error(reader.get(), source));

    Unpacker unpacker(dest, std::move(root), source, limits);
    auto unpacked = [&]() -> Result<void> {
        for (;;) {
            struct archive_entry* entry = nullptr;
            int rc = archive_read_next_header(reader.get(), &entry);
            if (rc == ARCHIVE_EOF) break;
            // ARCHIVE_RETRY is a damaged header that the reader would skip: the entry
            // behind it would be lost without a word, so it is as fatal as any other error.
            if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return fail(reader_error(reader.get(), source));
            if (auto done = unpacker.unpack(reader.get(), entry); !done) return done;
        }
        // The trailer that vouches for every byte comes after the tar archive's end.
        if (auto checked = source.finish(); !checked) return checked;
        if (auto links = unpacker.check_links(); !links) return links;
        return unpacker.apply_folder_metadata();
    }();
    // Half a release, or one with a link out of the folder, must not be mistaken later
    // for what the archive held.
    if (!unpacked) unpacker.roll_back();
    return unpacked;
}

}  // namespace baydock::pipeline
