// Release archive unpacking: libarchive reads, this file decides where every byte goes.
#include "pipeline/archive_extract.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/archive_reader.hpp"
#include "common/os_error.hpp"
#include "common/text.hpp"

namespace baydock::pipeline {

namespace {

// The tar reader's block: large enough that reads are cheap, small enough to stay
// constant memory whatever the archive's size.
constexpr size_t kReadBlock = 256 * 1024;

// Guards against a folder tree so deep that walking up from it would not end.
constexpr int kMaxDepth = 4096;

using common::UniqueFd;

struct FileId {
    dev_t dev;
    ino_t ino;
    bool operator==(const FileId&) const = default;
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

int open_dir_at(int dir, const std::string& name, bool follow) {
    int flags = O_PATH | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    int fd;
    do fd = ::openat(dir, name.c_str(), flags);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// One unpacking: the destination folder, open, and the folders whose metadata waits.
class Unpacker {
public:
    Unpacker(std::filesystem::path dest, UniqueFd root, FileId root_id)
        : dest_(std::move(dest)), root_(std::move(root)), root_id_(root_id) {}

    Result<void> unpack(struct archive* reader, struct archive_entry* entry);
    Result<void> apply_folder_metadata();

private:
    struct PendingFolder {
        std::vector<std::string> parts;
        mode_t mode;
        struct timespec mtime;
    };

    // The folder named by parts[0..count), each part walked without following links
    // except links that lead to a folder inside the destination; missing folders are
    // created when `create` is set.
    Result<UniqueFd> open_folder(const std::vector<std::string>& parts, size_t count, bool create,
                                 std::string_view entry_name);
    // How many folders below the destination the folder `fd` really lies; none when it
    // is not inside.
    std::optional<size_t> depth_inside(int fd) const;

    Result<void> write_file(struct archive* reader, struct archive_entry* entry, int parent, const std::string& leaf,
                            std::string_view name, mode_t mode, const struct timespec& mtime);
    Result<void> clear_for_link(int parent, const std::string& leaf, std::string_view name);
    Result<void> clear_for_file(int parent, const std::string& leaf, std::string_view name);

    std::string cannot(std::string_view name, std::string_view why) const {
        return fmt::format("Cannot unpack `{}`: {}", common::lossy_utf8(name), why);
    }

    std::filesystem::path dest_;
    UniqueFd root_;
    FileId root_id_;
    std::vector<PendingFolder> folders_;
};

std::optional<size_t> Unpacker::depth_inside(int fd) const {
    // Walk up through ".." until the destination or the file system's root: this judges
    // the folder the link really reached, whatever the link text said.
    UniqueFd current(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    for (int depth = 0; depth < kMaxDepth && current.get() >= 0; ++depth) {
        auto id = file_id(current.get());
        if (!id) return std::nullopt;
        if (*id == root_id_) return static_cast<size_t>(depth);
        UniqueFd parent(open_dir_at(current.get(), "..", true));
        if (parent.get() < 0) return std::nullopt;
        auto parent_id = file_id(parent.get());
        if (!parent_id || *parent_id == *id) return std::nullopt;  // reached "/"
        current = std::move(parent);
    }
    return std::nullopt;
}

Result<UniqueFd> Unpacker::open_folder(const std::vector<std::string>& parts, size_t count, bool create,
                                       std::string_view entry_name) {
    UniqueFd current(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
    if (current.get() < 0) return fail(cannot(entry_name, common::last_os_error()));
    for (size_t i = 0; i < count; ++i) {
        const std::string& part = parts[i];
        int fd = open_dir_at(current.get(), part, false);
        if (fd < 0 && errno == ENOENT && create) {
            if (::mkdirat(current.get(), part.c_str(), 0777) != 0 && errno != EEXIST)
                return fail(cannot(entry_name, common::last_os_error()));
            fd = open_dir_at(current.get(), part, false);
        }
        if (fd < 0) {
            int err = errno;
            struct stat st {};
            if ((err != ELOOP && err != ENOTDIR) ||
                ::fstatat(current.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
                return fail(cannot(entry_name, common::os_error_text(err)));
            // A link: taken only when the folder it reaches lies inside the destination.
            UniqueFd reached(open_dir_at(current.get(), part, true));
            if (reached.get() < 0) return fail(cannot(entry_name, common::last_os_error()));
            if (!depth_inside(reached.get()))
                return fail(fmt::format("`{}` would be written outside `{}` through the symbolic link `{}`",
                                        common::lossy_utf8(entry_name), dest_.string(),
                                        common::lossy_utf8(joined(parts, i + 1))));
            current = std::move(reached);
            continue;
        }
        current = UniqueFd(fd);
    }
    return current;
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
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return fail(common::archive_error_text(reader));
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
    if (::fchmod(file->fd(), mode & 0777) != 0 || ::futimens(file->fd(), times) != 0)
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

    struct timespec mtime {};
    if (archive_entry_mtime_is_set(entry)) {
        mtime.tv_sec = archive_entry_mtime(entry);
        mtime.tv_nsec = archive_entry_mtime_nsec(entry);
    } else {
        mtime.tv_nsec = UTIME_OMIT;
    }
    mode_t mode = archive_entry_perm(entry) & 0777;
    const std::string& leaf = parts->back();

    if (const char* link_raw = archive_entry_hardlink_utf8(entry) ? archive_entry_hardlink_utf8(entry)
                                                                   : archive_entry_hardlink(entry)) {
        auto target = name_parts(link_raw);
        if (!target || *target == *parts) return {};
        auto from = open_folder(*target, target->size() - 1, false, name);
        if (!from) return fail(from.error());
        auto parent = open_folder(*parts, parts->size() - 1, true, name);
        if (!parent) return fail(parent.error());
        if (auto c = clear_for_link(parent->get(), leaf, name); !c) return c;
        // Without AT_SYMLINK_FOLLOW a link target is linked as the link itself.
        if (::linkat(from->get(), target->back().c_str(), parent->get(), leaf.c_str(), 0) != 0)
            return fail(cannot(name, common::last_os_error()));
        return {};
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
            if (auto c = clear_for_file(parent->get(), leaf, name); !c) return c;
            return write_file(reader, entry, parent->get(), leaf, name, mode, mtime);
        }
        case AE_IFLNK: {
            const char* target = archive_entry_symlink_utf8(entry);
            if (!target) target = archive_entry_symlink(entry);
            if (!target) return fail(cannot(name, "the symbolic link has no target"));
            auto parent = open_folder(*parts, parts->size() - 1, true, name);
            if (!parent) return fail(parent.error());
            // Judged from the folder the link really lands in, which a link on the way
            // may have moved from where the entry's name says.
            auto depth = depth_inside(parent->get());
            if (!depth || !link_target_stays_inside(*depth, target))
                return fail(cannot(name, fmt::format("the symbolic link points outside `{}` (to `{}`)", dest_.string(),
                                                     common::lossy_utf8(target))));
            if (auto c = clear_for_link(parent->get(), leaf, name); !c) return c;
            if (::symlinkat(target, parent->get(), leaf.c_str()) != 0)
                return fail(cannot(name, common::last_os_error()));
            struct timespec times[2] = {mtime, mtime};
            (void)::utimensat(parent->get(), leaf.c_str(), times, AT_SYMLINK_NOFOLLOW);
            return {};
        }
        default:
            return {};  // devices, FIFOs, sockets: nothing a release bundle needs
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
        if (::fstatat(parent->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
        struct timespec times[2] = {folder.mtime, folder.mtime};
        if (::fchmodat(parent->get(), leaf.c_str(), folder.mode, 0) != 0 ||
            ::utimensat(parent->get(), leaf.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
            return fail(cannot(name, common::last_os_error()));
    }
    return {};
}

}  // namespace

bool link_target_stays_inside(size_t depth, std::string_view target) {
    if (target.empty() || target.starts_with('/')) return false;
    for (std::string_view part : common::path_components(target)) {
        if (part != "..") {
            ++depth;
        } else if (depth-- == 0) {
            return false;
        }
    }
    return true;
}

Result<void> extract_tar_gz(common::InputFile& archive, const std::filesystem::path& dest) {
    if (auto made = common::create_directories(dest); !made) return fail(made.error());
    UniqueFd root(::open(dest.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) return fail(common::last_os_error());
    auto root_id = file_id(root.get());
    if (!root_id) return fail(common::last_os_error());

    // The reader would take uncompressed input too, and once opening has failed it no
    // longer tells which filter it saw; a release archive is always gzip, which its
    // first two bytes say.
    unsigned char magic[2] = {};
    ssize_t got;
    do got = ::pread(archive.fd(), magic, sizeof magic, 0);
    while (got < 0 && errno == EINTR);
    if (got == 0) return fail("The archive is empty (0 bytes)");
    if (got > 0 && (got < 2 || magic[0] != 0x1f || magic[1] != 0x8b)) return fail("The archive is not a gzip stream");

    common::ArchiveReader reader = common::new_archive_reader();
    if (!reader) return fail("Out of memory for the tar reader");
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    // Opening already reads the start of the stream to tell the compression and format:
    // a stream cut short there fails here, with the reader's own account of it.
    if (archive_read_open_fd(reader.get(), archive.fd(), kReadBlock) != ARCHIVE_OK)
        return fail(common::archive_error_text(reader.get()));
    if (archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_GZIP) return fail("The archive is not a gzip stream");

    Unpacker unpacker(dest, std::move(root), *root_id);
    for (;;) {
        struct archive_entry* entry = nullptr;
        int rc = archive_read_next_header(reader.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        // ARCHIVE_RETRY is a damaged header that the reader would skip: the entry behind
        // it would be lost without a word, so it is as fatal as any other error.
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return fail(common::archive_error_text(reader.get()));
        if (auto done = unpacker.unpack(reader.get(), entry); !done) return done;
    }
    return unpacker.apply_folder_metadata();
}

}  // namespace baydock::pipeline
