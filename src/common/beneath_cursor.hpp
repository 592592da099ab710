// Walking below a folder that came from outside without ever leaving it, and without a
// descriptor per level: the resolution behind BeneathFolder, the unpacking's judgement
// of symbolic links, and the tree walks and removals, whatever the depth of the tree.
//
// Links are resolved as the kernel resolves a path (each name in turn, a link's target
// put in front of the names still to come, at most 40 links), but ".." steps back along
// the real folders the walk came through, so it can never climb above the root.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <deque>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/unique_fd.hpp"

namespace baydock::common {

// The top of a folder as it will look once the entries of its sub-folder `folder_name`
// (open at `folder_fd`) have been lifted into it and that sub-folder is gone: a name
// among `names` is the lifted entry, the sub-folder's own name (unless lifted) is no
// longer there, every other name is what the top holds now.
struct LiftedTop {
    int folder_fd = -1;
    std::string folder_name;
    std::set<std::string> names;
};

// One place below a root folder: the real folders from the root down to it (names of
// folders, never of links, each with its identity) and one descriptor open on the last.
// Holds that one descriptor whatever the depth; stepping up opens the folder's ".." and
// checks it is the folder the chain says (a folder moved meanwhile is walked to again
// from the root by its names). Errors are errno values; 0 is success.
//
// Not thread-safe; the root descriptor (and a LiftedTop's) is borrowed and must outlive it.
class BeneathCursor {
public:
    struct Level {
        std::string name;
        dev_t dev = 0;
        ino_t ino = 0;
    };

    explicit BeneathCursor(int root_fd, const LiftedTop* top = nullptr);
    BeneathCursor(BeneathCursor&&) noexcept = default;
    BeneathCursor& operator=(BeneathCursor&&) noexcept = default;

    // A second cursor standing at the same place, on a descriptor of its own.
    [[nodiscard]] Result<BeneathCursor> clone() const;

    // The folder where the cursor stands (the root at depth 0).
    int fd() const { return chain_.empty() ? root_ : fd_.get(); }
    size_t depth() const { return chain_.size(); }
    const std::vector<Level>& chain() const { return chain_; }
    // The real path from the root, "/"-separated ("" at the root).
    std::string relative() const;
    // The identity of the folder where the cursor stands.
    int identity(dev_t& dev, ino_t& ino) const;

    // The folder in which `name` is looked up from here: fd(), or the lifted sub-folder
    // for a lifted name at the top; -1 when the name cannot be there (the lifted
    // sub-folder's own name).
    int lookup(const std::string& name) const;

    // Steps into the real folder `name` of the current folder: ELOOP or ENOTDIR when it
    // is a link or no folder.
    int enter(const std::string& name);
    // Steps up to the parent; at the root, EXDEV.
    int leave();
    // Stands at the real folders `names` below the root, walked to name by name.
    int walk_to(std::span<const std::string> names);
    // Stands again where `chain` (an earlier chain()) says: ESTALE when a folder on the
    // way is no longer the one it was.
    int restore(const std::vector<Level>& chain);

    // What following names from here reached.
    struct Reached {
        // 0: `name` (empty: the folder itself) was reached in the folder where the cursor
        // now stands, with `st` its metadata (never a link). ENOENT or ENOTDIR: a name on
        // the way is not there, or is no folder while names follow; `rest` holds that name
        // and every one after it, and the cursor stands where the walk stopped. EXDEV:
        // the path leads above the root, or to an absolute link target. ELOOP: more than
        // 40 links. Anything else: the failing call's errno.
        int err = 0;
        std::string name;
        struct stat st {};
        std::deque<std::string> rest;
    };
    // Follows `names` from here, every link on the way followed (a link as the last name
    // too), never above the root.
    Reached follow(std::deque<std::string> names);

private:
    int open_level(int dir, const std::string& name, Level& level, UniqueFd& fd) const;

    int root_;
    const LiftedTop* top_;
    std::vector<Level> chain_;
    UniqueFd fd_;
};

// The names of a "/"-separated path as BeneathCursor::follow takes them (path_components).
std::deque<std::string> path_names(std::string_view path);

// Whether the symbolic link `name`, in the folder where `at` stands, leads outside the
// root: its target resolved as the kernel will resolve it, links on the way followed;
// from the first name on the way that is not there (the tree may still grow), the rest
// is judged as written. An absolute target, or one that climbs above the root, leads
// outside; a loop of more than 40 links leads nowhere, so not outside. `at` is moved.
[[nodiscard]] Result<bool> link_leads_outside(BeneathCursor& at, const std::string& name);

// Where the symbolic link `name` leads in the tree as it is now: outside (as
// link_leads_outside judges it), to something inside, or nowhere: a name on the way is
// not there or is no folder while names follow, or more than 40 links loop. `at` is
// moved.
enum class LinkReach { inside, outside, nowhere };
[[nodiscard]] Result<LinkReach> link_reach(BeneathCursor& at, const std::string& name);
// The same for the link `name` in the real folders `folders` below `root_fd`, the top
// seen as `top` says when given.
[[nodiscard]] Result<LinkReach> link_reach(int root_fd, std::span<const std::string> folders,
                                           const std::string& name, const LiftedTop* top = nullptr);

// Whether a link in the folder where `at` stands, with the target `target`, would lead
// outside the root, by the same rules, with the tree as it is now. `at` is moved.
[[nodiscard]] Result<bool> target_leads_outside(BeneathCursor& at, std::string_view target);

// The same for the link `name` in the real folders `folders` below `root_fd`, the top
// seen as `top` says when given.
[[nodiscard]] Result<bool> link_leads_outside(int root_fd, std::span<const std::string> folders,
                                              const std::string& name, const LiftedTop* top = nullptr);

// Every entry below the folder open at `dir_fd`, a folder before what it holds, each
// folder in the order the system lists it; no symbolic link is followed. `visit` gets
// the folder the entry is in (a descriptor), the entry's path below `dir_fd`
// ("/"-separated) and its metadata (not following a link); its error ends the walk.
// Two descriptors at most are held, whatever the depth.
using TreeEntryVisitor = std::function<Result<void>(int folder_fd, std::string_view relative, const struct stat& st)>;
[[nodiscard]] Result<void> visit_tree(int dir_fd, const TreeEntryVisitor& visit);

// Gives the folder `name` of the folder open at `dir_fd`, whose mode is `mode`, u+rwx
// when it lacks any of them, so its owner can empty it: an unpacked archive may hold a
// folder of mode 0555. Never through a link; a failure is left to the removal that
// follows, which then fails as it would have.
void open_up_folder(int dir_fd, const char* name, mode_t mode);

// Removes everything inside the folder open at `dir_fd` (not the folder itself); links
// are removed as links. A folder below that its owner may not list, write or search (an
// archive's 0555 folder) is first given u+rwx; the folder at `dir_fd` is the caller's to
// open up. The first failure ends it with the system's text.
[[nodiscard]] Result<void> remove_folder_contents(int dir_fd);

// Removes the entry `name` of the folder open at `dir_fd`: a folder with everything in
// it (opened up as remove_folder_contents does), anything else as itself.
[[nodiscard]] Result<void> remove_entry(int dir_fd, const std::string& name);

// The names a folder listing gives, "." and ".." left out, in listing order.
[[nodiscard]] Result<std::vector<std::string>> folder_names(int dir_fd);

}  // namespace baydock::common
