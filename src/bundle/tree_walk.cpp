#include "bundle/tree_walk.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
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

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

// stat() following links; a path that cannot be queried is "not a folder".
bool folder_id(const std::filesystem::path& path, FolderId& id) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    id = FolderId{st.st_dev, st.st_ino, path};
    return true;
}

Result<void> walk_folder(const std::filesystem::path& dir, std::vector<FolderId>& ancestors,
                         const TreeVisitor& visit) {
    std::unique_ptr<DIR, DirCloser> listing(::opendir(dir.c_str()));
    if (!listing) return fail(common::last_os_error());
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (!entry) {
            if (errno != 0) return fail(common::last_os_error());
            return {};
        }
        std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        std::filesystem::path path = dir / name;
        FolderId sub;
        if (folder_id(path, sub)) {
            for (const FolderId& above : ancestors) {
                if (above.device == sub.device && above.inode == sub.inode)
                    return fail(fmt::format("Folder loop: {} leads back to {}", path.string(), above.path.string()));
            }
            ancestors.push_back(sub);
            auto walked = walk_folder(path, ancestors, visit);
            ancestors.pop_back();
            if (!walked) return walked;
            continue;
        }
        if (auto visited = visit(path, name); !visited) return visited;
    }
}

}  // namespace

Result<void> walk_tree(const std::filesystem::path& dir, const TreeVisitor& visit) {
    FolderId top;
    if (!folder_id(dir, top)) return {};
    std::vector<FolderId> ancestors{top};
    return walk_folder(dir, ancestors, visit);
}

}  // namespace baydock::bundle
