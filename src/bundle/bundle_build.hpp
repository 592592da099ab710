// A build's life-cycle on its bundle folder, all or nothing: the folder's lock is taken
// before anything is touched, the new bundle is built in a folder of its own beside it
// (same filesystem, a name of ours), and only once it is whole does it take the
// folder's place, in one step. Until then the folder holds the last good bundle; a build
// that fails or is stopped removes its own folder, and the next build removes what a
// killed one left. Both front ends build through it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/folder_lock.hpp"
#include "common/result.hpp"

namespace baydock::bundle {

class BundleBuild {
public:
    // Starts a build of the bundle folder `folder` (created when missing):
    // - a path that is a symbolic link or not a folder: "{folder} is not a folder: move
    //   it away or {alternative}";
    // - one build per folder: "A build is already running in {folder}" at once while
    //   another build of either program holds it;
    // - the folder must be reusable (layout::check_reusable_folder): nothing is touched
    //   otherwise;
    // - the folders that killed builds of it left beside it are removed;
    // - the new bundle's folder ".{name}.ov-baydock-build-XXXXXX" is made beside it:
    //   "Cannot make the new bundle's folder beside {folder}: {os error}", or, for a folder
    //   that is a mount point, "{folder} is a mount point: the new bundle is built beside
    //   the folder and takes its place in one step, which cannot cross disks: choose a
    //   folder inside it".
    [[nodiscard]] static Result<BundleBuild> begin(const std::filesystem::path& folder, std::string_view alternative);

    BundleBuild(BundleBuild&& other) noexcept;
    BundleBuild& operator=(BundleBuild&&) = delete;
    BundleBuild(const BundleBuild&) = delete;
    BundleBuild& operator=(const BundleBuild&) = delete;
    // A build that was not committed removes its folder (and the bundle folder when
    // begin made it); the locks go last.
    ~BundleBuild();

    // The folder the bundle is for, as given.
    const std::filesystem::path& folder() const { return folder_; }
    // Where this build writes the bundle: its own folder until commit, then folder().
    const std::filesystem::path& work_dir() const { return committed_ ? folder_ : work_dir_; }

    // Puts the new bundle in the folder's place in one step (renameat2 RENAME_EXCHANGE;
    // two renames on a filesystem without it) and removes the last one. The error:
    // "Cannot put the new bundle in place of {folder}: {os error}", the last bundle kept.
    [[nodiscard]] Result<void> commit();

    // A step's failure text as the operator reads it: the new bundle's folder is named
    // as the folder it is for (the only name the operator knows), and when the disk
    // filled up while the last bundle still takes its room, what can be done about it:
    // "{failure}. The disk cannot hold the new bundle beside the last one: {folder} keeps
    // the last bundle ({size}) until a new one is whole; removing it makes room".
    std::string explain(std::string failure) const;

private:
    BundleBuild(std::filesystem::path folder, std::filesystem::path work_dir, common::FolderLock folder_lock,
                common::FolderLock work_lock, bool made_folder);

    std::filesystem::path folder_;
    std::filesystem::path work_dir_;
    common::FolderLock folder_lock_;
    common::FolderLock work_lock_;
    bool committed_ = false;
    bool made_folder_ = false;  // the folder did not exist: a failed build leaves none
};

// The bytes of the regular files below `dir` (links not followed), for messages.
uint64_t tree_bytes(const std::filesystem::path& dir);

// "412.3 MB": decimal megabytes (as ls -h --si and file managers show them), one decimal.
std::string size_text(uint64_t bytes);

}  // namespace baydock::bundle
