#include "bundle/tree_walk.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/os_error.hpp"

namespace baydock::bundle {
namespace {

struct FolderId {
    dev_t device;
    ino_t inode;
    std::filesystem::path path;
};

struct Walk {
    const common::BeneathFolder& root;
    const TreeVisitor& visit;
    std::vector<FolderId> ancestors;

    Result<void> folder(const std::filesystem::path& dir, const std::string& relative) {
        auto fd = root.open_folder(relative);
        if (!fd) return fail(fd.error());
        auto listing = common::list_folder(fd->get());
        if (!listing) return fail(listing.error());
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(listing->get());
            if (!entry) {
                if (errno != 0) return fail(common::last_os_error());
                return {};
            }
            const std::string name(entry->d_name);
            if (name == "." || name == "..") continue;
            const std::filesystem::path path = dir / name;
            const std::string below = relative.empty() ? name : relative + "/" + name;
            auto metadata = root.stat(below);
            if (!metadata) return fail(metadata.error());
            if (S_ISDIR(metadata->st_mode)) {
                for (const FolderId& above : ancestors) {
                    if (above.device == metadata->st_dev && above.inode == metadata->st_ino)
                        return fail(
                            fmt::format("Folder loop: {} leads back to {}", path.string(), above.path.string()));
                }
                ancestors.push_back(FolderId{metadata->st_dev, metadata->st_ino, path});
                auto walked = folder(path, below);
                ancestors.pop_back();
                if (!walked) return walked;
                continue;
            }
            if (!S_ISREG(metadata->st_mode)) return fail(root.not_regular_error(below, metadata->st_mode));
            if (auto visited = visit(TreeFile{path, name, below, *metadata, root}); !visited) return visited;
        }
    }
};

}  // namespace

Result<void> walk_tree(const std::filesystem::path& dir, const TreeVisitor& visit) {
    auto root = common::BeneathFolder::open(dir);
    if (!root) return {};  // not a folder, or not one that can be queried
    auto top = root->stat("");
    if (!top) return {};
    Walk walk{*root, visit, {FolderId{top->st_dev, top->st_ino, dir}}};
    return walk.folder(dir, "");
}

}  // namespace baydock::bundle
