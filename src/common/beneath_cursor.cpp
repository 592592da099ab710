// BeneathCursor, the link judgement built on it, and the tree walks that hold two
// descriptors whatever the depth.
#include "common/beneath_cursor.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <expected>

#include "common/fs.hpp"
#include "common/os_error.hpp"

namespace baydock::common {
namespace {

// As many as the kernel follows in one path before it gives up with ELOOP.
constexpr int kMaxLinksFollowed = 40;

// Every open here asks for a folder and a descriptor closed on exec, and repeats a call that a
// signal interrupted.
int open_folder_at(int dir, const char* name, int flags) {
    int fd;
    do fd = ::openat(dir, name, flags | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

std::expected<std::string, int> read_link_at(int dir_fd, const std::string& name) {
    std::string target(256, '\0');
    for (;;) {
        ssize_t n = ::readlinkat(dir_fd, name.c_str(), target.data(), target.size());
        if (n < 0) return std::unexpected(errno);
        if (static_cast<size_t>(n) < target.size()) {
            target.resize(static_cast<size_t>(n));
            return target;
        }
        // readlinkat neither terminates the text nor reports truncation, so a result that fills
        // the buffer may be cut short and is read again into twice the room: 256, then 512, and so
        // on.
        target.resize(target.size() * 2);
    }
}

}  // namespace

std::deque<std::string> path_names(std::string_view path) {
    std::deque<std::string> names;
    for (std::string_view part : path_components(path)) names.emplace_back(part);
    return names;
}

BeneathCursor::BeneathCursor(int root_fd, const LiftedTop* top) : root_(root_fd), top_(top) {}

// With an empty chain the cursor stands at the root and holds no descriptor of its own, so only a
// deeper copy duplicates one; the copy then moves independently of this cursor.
Result<BeneathCursor> BeneathCursor::clone() const {
    BeneathCursor copy(root_, top_);
    copy.chain_ = chain_;
    if (!chain_.empty()) {
        copy.fd_.reset(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
        if (!copy.fd_) return fail(last_os_error());
    }
    return copy;
}

std::string BeneathCursor::relative() const {
    std::string out;
    for (const auto& level : chain_) {
        if (!out.empty()) out += '/';
        out += level.name;
    }
    return out;
}

int BeneathCursor::identity(dev_t& dev, ino_t& ino) const {
    if (!chain_.empty()) {
        dev = chain_.back().dev;
        ino = chain_.back().ino;
        return 0;
    }
    struct stat st {};
    if (::fstat(root_, &st) != 0) return errno;
    dev = st.st_dev;
    ino = st.st_ino;
    return 0;
}

// At the root with a lifted top, the names in top_->names are looked up in its folder rather than
// the root, and the top's own folder name gives -1, which open_level and follow turn into ENOENT.
int BeneathCursor::lookup(const std::string& name) const {
    if (chain_.empty() && top_) {
        if (top_->names.contains(name)) return top_->folder_fd;
        if (name == top_->folder_name) return -1;
    }
    return fd();
}

// The device and inode kept in the level let leave and restore tell later whether a name still
// reaches the same folder.
int BeneathCursor::open_level(int dir, const std::string& name, Level& level, UniqueFd& fd) const {
    if (dir < 0) return ENOENT;
    // O_NOFOLLOW with O_PATH would open a link itself; O_DIRECTORY then refuses it.
    fd.reset(open_folder_at(dir, name.c_str(), O_PATH | O_NOFOLLOW));
    if (!fd) return errno;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return errno;
    level = Level{name, st.st_dev, st.st_ino};
    return 0;
}

// On failure the chain and the descriptor stay as they were, so the caller still stands in the
// folder it was in.
int BeneathCursor::enter(const std::string& name) {
    Level level;
    UniqueFd fd;
    if (int err = open_level(lookup(name), name, level, fd)) return err;
    chain_.push_back(std::move(level));
    fd_ = std::move(fd);
    return 0;
}

// Above the root there is nowhere to go: EXDEV, which follow passes on and judged counts as
// outside. From the first level the cursor drops back to the root without opening anything;
// deeper, ".." is trusted only when it is the folder recorded on entry.
int BeneathCursor::leave() {
    if (chain_.empty()) return EXDEV;
    if (chain_.size() == 1) {
        chain_.clear();
        fd_.reset();
        return 0;
    }
    const Level& parent = chain_[chain_.size() - 2];
    UniqueFd up(open_folder_at(fd_.get(), "..", O_PATH));
    struct stat st {};
    if (up && ::fstat(up.get(), &st) == 0 && st.st_dev == parent.dev && st.st_ino == parent.ino) {
        chain_.pop_back();
        fd_ = std::move(up);
        return 0;
    }
    // The folder was moved meanwhile: its parent by the names that led here, each one
    // still the folder it was.
    return restore(std::vector<Level>(chain_.begin(), chain_.end() - 1));
}

// ESTALE means a name on the way now reaches another folder; on any failure the cursor is left as
// deep as it got.
int BeneathCursor::restore(const std::vector<Level>& chain) {
    std::vector<Level> expected = chain;  // `chain` may be chain_ itself
    chain_.clear();
    fd_.reset();
    for (const auto& level : expected) {
        if (int err = enter(level.name)) return err;
        if (chain_.back().dev != level.dev || chain_.back().ino != level.ino) return ESTALE;
    }
    return 0;
}

int BeneathCursor::walk_to(std::span<const std::string> names) {
    chain_.clear();
    fd_.reset();
    for (const auto& name : names) {
        if (int err = enter(name)) return err;
    }
    return 0;
}

// Resolves names as the kernel would but without leaving the root: ".." leaves a level, a link's
// target names replace it in the queue, an absolute target gives EXDEV and the 41st link ELOOP.
// The last name is stat'ed, not entered. With the cursor in a and x linking to "../b/c", following
// x returns to the root, enters b and stats c.
BeneathCursor::Reached BeneathCursor::follow(std::deque<std::string> names) {
    Reached reached;
    // Only a missing or non-folder step keeps the names still unresolved, the failing one first,
    // so judged can weigh what lies past it.
    auto stop = [&](int err, std::string name) {
        reached.err = err;
        if (err == ENOENT || err == ENOTDIR) {
            names.push_front(std::move(name));
            reached.rest = std::move(names);
        }
        return reached;
    };
    int links = 0;
    while (!names.empty()) {
        std::string name = std::move(names.front());
        names.pop_front();
        if (name == "..") {
            if (int err = leave()) return stop(err, {});
            continue;
        }
        const int dir = lookup(name);
        if (dir < 0) return stop(ENOENT, std::move(name));
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return stop(errno, std::move(name));
        if (S_ISLNK(st.st_mode)) {
            if (++links > kMaxLinksFollowed) return stop(ELOOP, {});
            auto target = read_link_at(dir, name);
            if (!target) return stop(target.error(), {});
            if (target->starts_with('/')) return stop(EXDEV, {});
            if (target->empty()) return stop(ENOENT, std::move(name));
            auto more = path_names(*target);
            names.insert(names.begin(), more.begin(), more.end());
            continue;
        }
        if (names.empty()) {
            reached.name = std::move(name);
            reached.st = st;
            return reached;
        }
        if (!S_ISDIR(st.st_mode)) return stop(ENOTDIR, std::move(name));
        if (int err = enter(name)) return stop(err, std::move(name));
    }
    // Reached when the names end on "..": the result is the folder the cursor now stands in, with
    // no name.
    if (::fstat(fd(), &reached.st) != 0) reached.err = errno;
    return reached;
}

namespace {

// ELOOP is nowhere, EXDEV outside, success inside; any other error is a failure, not a judgement.
Result<LinkReach> judged(const BeneathCursor& at, const BeneathCursor::Reached& reached) {
    switch (reached.err) {
        case 0: return LinkReach::inside;
        case ELOOP: return LinkReach::nowhere;
        case EXDEV: return LinkReach::outside;
        case ENOENT:
        case ENOTDIR: {
            // What is not there yet is judged by its names: a ".." above the root leads out
            // once the names before it exist.
            size_t depth = at.depth();
            // Counts from the depth where the walk stopped: at depth 1 with rest {"gone", "..",
            // "..", ".."} the depth goes 2, 1, 0 and the third ".." finds it at 0, so the link
            // leads outside.
            for (const auto& part : reached.rest) {
                if (part != "..") {
                    ++depth;
                } else if (depth-- == 0) {
                    return LinkReach::outside;
                }
            }
            // A missing path whose names never climb above the root leads nowhere.
            return LinkReach::nowhere;
        }
        default: return fail(os_error_text(reached.err));
    }
}

Result<bool> is_outside(const Result<LinkReach>& reach) {
    if (!reach) return fail(reach.error());
    return *reach == LinkReach::outside;
}

}  // namespace

// follow moves the caller's cursor, so after the call it stands in the folder where resolution
// stopped.
Result<LinkReach> link_reach(BeneathCursor& at, const std::string& name) {
    auto reached = at.follow({name});
    return judged(at, reached);
}

Result<bool> link_leads_outside(BeneathCursor& at, const std::string& name) { return is_outside(link_reach(at, name)); }

// An absolute target is outside without touching the file system; a relative one is resolved from
// where the cursor stands.
Result<bool> target_leads_outside(BeneathCursor& at, std::string_view target) {
    if (target.starts_with('/')) return true;
    auto reached = at.follow(path_names(target));
    return is_outside(judged(at, reached));
}

// Failing to reach the starting folders is an error, not a judgement of the link.
Result<LinkReach> link_reach(int root_fd, std::span<const std::string> folders, const std::string& name,
                             const LiftedTop* top) {
    BeneathCursor at(root_fd, top);
    if (int err = at.walk_to(folders)) return fail(os_error_text(err));
    return link_reach(at, name);
}

Result<bool> link_leads_outside(int root_fd, std::span<const std::string> folders, const std::string& name,
                                const LiftedTop* top) {
    return is_outside(link_reach(root_fd, folders, name, top));
}

// The listing opens "." afresh for reading, since the cursor's O_PATH descriptors cannot be read
// as folders.
Result<std::vector<std::string>> folder_names(int dir_fd) {
    UniqueFd listing_fd(open_folder_at(dir_fd, ".", O_RDONLY));
    if (!listing_fd) return fail(last_os_error());
    UniqueDir listing(::fdopendir(listing_fd.get()));
    if (!listing) return fail(last_os_error());
    (void)listing_fd.release();  // the listing owns it now
    std::vector<std::string> names;
    for (;;) {
        // Cleared first because readdir returns null both at the end and on error.
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (!entry) {
            if (errno != 0) return fail(last_os_error());
            return names;
        }
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
}

// Entries are visited before their folders are entered, with the descriptor of the folder holding
// them and a path relative to dir_fd; links are reported, never followed, and a failing visitor
// ends the walk with its result.
Result<void> visit_tree(int dir_fd, const TreeEntryVisitor& visit) {
    // One listing per folder on the way down, read whole and closed before descending:
    // names cost memory, descriptors do not pile up.
    BeneathCursor at(dir_fd);
    struct Frame {
        std::vector<std::string> names;
        size_t next = 0;
    };
    std::vector<Frame> frames;
    auto top = folder_names(dir_fd);
    if (!top) return fail(top.error());
    frames.push_back({std::move(*top)});
    while (!frames.empty()) {
        Frame& frame = frames.back();
        if (frame.next == frame.names.size()) {
            frames.pop_back();
            // The top frame belongs to dir_fd itself, where the cursor already stands, so popping
            // it needs no leave.
            if (!frames.empty()) {
                if (int err = at.leave()) return fail(os_error_text(err));
            }
            continue;
        }
        // Copied, not referenced: the push_back below may move the frames and the names they hold.
        const std::string name = frame.names[frame.next++];
        struct stat st {};
        if (::fstatat(at.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(last_os_error());
        std::string relative = at.relative();
        relative += relative.empty() ? name : "/" + name;
        if (auto visited = visit(at.fd(), relative, st); !visited) return visited;
        if (!S_ISDIR(st.st_mode)) continue;
        if (int err = at.enter(name)) return fail(os_error_text(err));
        auto names = folder_names(at.fd());
        if (!names) return fail(names.error());
        frames.push_back({std::move(*names)});
    }
    return {};
}

// Adds owner read, write and search so the folder can be listed and emptied, keeping the other
// permission bits: 0555 becomes 0755. A failure is ignored; the listing or removal that follows
// reports it.
void open_up_folder(int dir_fd, const char* name, mode_t mode) {
    if ((mode & S_IRWXU) == S_IRWXU) return;
    // AT_SYMLINK_NOFOLLOW: a folder swapped for a link since it was looked at is left alone.
    (void)::fchmodat(dir_fd, name, (mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW);
}

// Empties dir_fd but keeps it: entering a folder removes its files and links at once and queues
// its subfolders, opened up; a folder is removed by name from its parent once everything under it
// is gone. ENOENT is tolerated for entries that vanish meanwhile.
Result<void> remove_folder_contents(int dir_fd) {
    BeneathCursor at(dir_fd);
    // Files and links go as the listing meets them; the folders wait their turn.
    auto sweep = [&]() -> Result<std::vector<std::string>> {
        auto names = folder_names(at.fd());
        if (!names) return fail(names.error());
        std::vector<std::string> folders;
        for (auto& name : *names) {
            struct stat st {};
            if (::fstatat(at.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;
                return fail(last_os_error());
            }
            if (S_ISDIR(st.st_mode)) {
                open_up_folder(at.fd(), name.c_str(), st.st_mode);
                folders.push_back(std::move(name));
            } else if (::unlinkat(at.fd(), name.c_str(), 0) != 0 && errno != ENOENT) {
                return fail(last_os_error());
            }
        }
        return folders;
    };
    struct Frame {
        std::vector<std::string> folders;
        size_t next = 0;
    };
    std::vector<Frame> frames;
    auto top = sweep();
    if (!top) return fail(top.error());
    frames.push_back({std::move(*top)});
    while (!frames.empty()) {
        Frame& frame = frames.back();
        if (frame.next < frame.folders.size()) {
            const std::string name = frame.folders[frame.next++];
            if (int err = at.enter(name)) return fail(os_error_text(err));
            auto folders = sweep();
            if (!folders) return fail(folders.error());
            frames.push_back({std::move(*folders)});
            continue;
        }
        frames.pop_back();
        // Back at dir_fd there is nothing to leave or remove; the folder itself stays.
        if (frames.empty()) break;
        const std::string emptied = at.chain().back().name;
        if (int err = at.leave()) return fail(os_error_text(err));
        if (::unlinkat(at.fd(), emptied.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return fail(last_os_error());
    }
    return {};
}

// A missing entry counts as removed. A folder is reopened without following links, so one replaced
// by a link is refused rather than emptied through it.
Result<void> remove_entry(int dir_fd, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return fail(last_os_error());
    }
    if (S_ISDIR(st.st_mode)) {
        open_up_folder(dir_fd, name.c_str(), st.st_mode);
        UniqueFd folder(open_folder_at(dir_fd, name.c_str(), O_PATH | O_NOFOLLOW));
        if (!folder) return fail(last_os_error());
        if (auto emptied = remove_folder_contents(folder.get()); !emptied) return emptied;
        if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) return fail(last_os_error());
        return {};
    }
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0) return fail(last_os_error());
    return {};
}

}  // namespace baydock::common
