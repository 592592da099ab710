#include "bundle/tree_walk.hpp"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/beneath_cursor.hpp"
#include "common/os_error.hpp"
#include "common/text.hpp"

namespace baydock::bundle {
namespace {

using common::BeneathCursor;

// One folder on the way down: what its listing still holds, what it is (for the loop
// check), and, when a link led into it, where the walk stood before it.
struct Frame {
    std::vector<std::string> names;
    size_t next = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    bool linked = false;
    std::vector<BeneathCursor::Level> came_from;
};

std::filesystem::path walked_path(const std::filesystem::path& dir, const std::vector<std::string>& walked,
                                  size_t count) {
    std::filesystem::path path = dir;
    for (size_t i = 0; i < count; ++i) path /= walked[i];
    return path;
}

}  // namespace

std::string walk_error(const std::filesystem::path& dir, std::string_view relative, std::string_view why) {
    if (relative.empty()) return fmt::format("Cannot read {}: {}", dir.string(), why);
    return fmt::format("Cannot read `{}` in {}: {}", common::escape_outside_text(relative), dir.string(), why);
}

Result<void> walk_tree(const std::filesystem::path& dir, const TreeVisitor& visit) {
    auto root = common::BeneathFolder::open(dir);
    if (!root) return {};  // not a folder, or not one that can be queried
    auto top = root->stat("");
    if (!top) return {};

    // The walk stands in one folder at a time, with one descriptor on it; each listing
    // is read whole before the walk goes down. Names on the way cost memory, never
    // descriptors, so no depth runs out of them.
    BeneathCursor at(root->fd());
    std::vector<std::string> walked;  // the names on the way down, links as named
    std::vector<Frame> frames;
    {
        auto names = common::folder_names(root->fd());
        if (!names) return fail(walk_error(dir, "", names.error()));
        frames.push_back(Frame{.names = std::move(*names), .dev = top->st_dev, .ino = top->st_ino});
    }
    while (!frames.empty()) {
        if (frames.back().next == frames.back().names.size()) {
            Frame done = std::move(frames.back());
            frames.pop_back();
            if (frames.empty()) break;
            int err = done.linked ? at.restore(done.came_from) : at.leave();
            if (err)
                return fail(walk_error(dir, fmt::format("{}", fmt::join(walked, "/")), common::os_error_text(err)));
            walked.pop_back();
            continue;
        }
        const std::string name = frames.back().names[frames.back().next++];
        std::string below;
        for (const auto& part : walked) below += part + "/";
        below += name;

        struct stat st {};
        if (::fstatat(at.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return fail(walk_error(dir, below, common::last_os_error()));
        bool linked = false;
        std::vector<BeneathCursor::Level> came_from;
        if (S_ISLNK(st.st_mode)) {
            came_from = at.chain();
            auto reached = at.follow({name});
            if (reached.err) {
                if (reached.err == EXDEV) return fail(root->escape_error(below));
                // A dangling link lands here, as "No such file or directory".
                return fail(walk_error(dir, below, common::os_error_text(reached.err)));
            }
            st = reached.st;
            int err = 0;
            if (S_ISDIR(st.st_mode)) {
                linked = true;
                if (!reached.name.empty()) err = at.enter(reached.name);
            } else {
                err = at.restore(came_from);
            }
            if (err) return fail(walk_error(dir, below, common::os_error_text(err)));
        }

        if (S_ISDIR(st.st_mode)) {
            for (size_t i = 0; i < frames.size(); ++i) {
                if (frames[i].dev == st.st_dev && frames[i].ino == st.st_ino)
                    return fail(fmt::format("Folder loop: {} leads back to {}",
                                            (walked_path(dir, walked, walked.size()) / name).string(),
                                            walked_path(dir, walked, i).string()));
            }
            if (!linked) {
                if (int err = at.enter(name)) return fail(walk_error(dir, below, common::os_error_text(err)));
            }
            auto names = common::folder_names(at.fd());
            if (!names) return fail(walk_error(dir, below, names.error()));
            walked.push_back(name);
            frames.push_back(Frame{.names = std::move(*names),
                                   .dev = st.st_dev,
                                   .ino = st.st_ino,
                                   .linked = linked,
                                   .came_from = std::move(came_from)});
            continue;
        }
        if (!S_ISREG(st.st_mode)) return fail(root->not_regular_error(below, st.st_mode));
        const std::filesystem::path path = walked_path(dir, walked, walked.size()) / name;
        if (auto visited = visit(TreeFile{path, name, below, st, *root}); !visited) return visited;
    }
    return {};
}

}  // namespace baydock::bundle
