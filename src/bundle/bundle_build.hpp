// A build's whole output on disk, all or nothing: the bundle folder, the ISO mastered
// from it and the result document take their places together, in one commit that both
// front ends go through, so neither can get the order wrong.
//
// The folder's name is locked before anything is touched (common::NameLock, on a lock
// file beside it that never moves), and so is the ISO's. The new bundle is built in a
// folder of its own beside the folder (same filesystem, a name of ours); the ISO and the
// result are written under temporary names beside theirs. The commit then puts all of it
// on disk, checks the names it will take, and writes a record of what goes where beside
// the folder: from that record on, the build has succeeded. The new bundle takes the
// folder's place (renameat2 RENAME_EXCHANGE, or two renames on a filesystem without
// it), the other files take their names, the folders above are synced, the record goes,
// and only then the last bundle. A build that fails or is stopped before the record
// removes what it made and leaves the last bundle, its ISO and its result as they were;
// a program killed after it leaves the record, which the next build of the folder
// carries out before anything else, so the ISO beside a bundle is always the one
// mastered from it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/name_lock.hpp"
#include "common/result.hpp"
#include "common/sha256.hpp"
#include "common/staged_file.hpp"

namespace baydock::bundle {

// The names a build writes.
struct BuildTargets {
    // The bundle folder.
    std::filesystem::path folder;
    // The ISO mastered from it, when the build makes one: locked for the build's life.
    std::optional<std::filesystem::path> iso;
    // Files of ours that would describe the bundle being replaced once it is gone (an
    // earlier result document where this build writes its own elsewhere): removed by
    // the commit.
    std::vector<std::filesystem::path> stale;
};

// How the new bundle's folder starts: empty (a build from a release), or holding the
// folder's own files (remastering a finished bundle: hard links where the filesystem has
// them, copies otherwise, so the folder itself is never written).
enum class BuildStart { empty, from_folder };

class BundleBuild {
public:
    // Starts a build of `targets.folder`:
    // - a path that is a symbolic link or not a folder: "{folder} is not a folder: move
    //   it away or {alternative}"; a folder at the ISO's name: "{iso} is a folder: the ISO
    //   cannot take its name; move it away or {alternative}";
    // - one build per folder: "A build is already running in {folder}" at once while
    //   another build of either program holds it; an ISO that another build writes:
    //   "Another build is writing {iso}";
    // - a commit a killed build left is carried out first;
    // - the folder must be reusable (layout::check_reusable_folder): nothing is touched
    //   otherwise; a mount point (a bind mount too) is refused: "{folder} is a mount
    //   point: ...";
    // - what killed builds of it left beside it is removed (a last bundle standing aside
    //   while the folder is missing is put back instead);
    // - the new bundle's folder ".{name}.ov-baydock-build-XXXXXX" is made beside it,
    //   0755 for a new folder whatever the umask, else keeping the folder's access.
    [[nodiscard]] static Result<BundleBuild> begin(const BuildTargets& targets, std::string_view alternative,
                                                   BuildStart start = BuildStart::empty);
    // A build of the folder alone.
    [[nodiscard]] static Result<BundleBuild> begin(const std::filesystem::path& folder, std::string_view alternative) {
        return begin(BuildTargets{.folder = folder}, alternative);
    }

    BundleBuild(BundleBuild&& other) noexcept;
    BundleBuild& operator=(BundleBuild&&) = delete;
    BundleBuild(const BundleBuild&) = delete;
    BundleBuild& operator=(const BundleBuild&) = delete;
    // A build that was not committed removes its folder and its temporary files; the
    // locks go last.
    ~BundleBuild();

    // The folder the bundle is for (".", ".." and a trailing "/" folded).
    const std::filesystem::path& folder() const { return folder_; }
    // Where this build writes the bundle: its own folder until commit, then folder().
    const std::filesystem::path& work_dir() const { return committed_ ? folder_ : work_dir_; }
    // The temporary ISO, once mastered: where its bytes stand before the commit.
    std::optional<std::filesystem::path> staged_iso() const;

    // The new bundle's SHA256SUMS (a folder build; mastering writes its own), with the
    // digests shared through `known`; its large files' writeback is started first.
    [[nodiscard]] Result<void> write_checksums(common::FileDigests& known);

    // What mastering said: its success text, and what the media shows otherwise than
    // the bundle (names its Joliet tree changes).
    struct IsoReport {
        std::string message;
        std::vector<std::string> warnings;
    };
    // Masters the new bundle into the ISO (compile_bundle_iso's steps, in the new
    // bundle's folder), under a temporary name beside the ISO's, which the commit
    // renames.
    [[nodiscard]] Outcome<IsoReport> master_iso(std::string_view volume_label, common::FileDigests& known);

    // A file that takes its name with the bundle (the result document): `bytes` written
    // under a temporary name beside `final_path` now, renamed by the commit. A name that
    // is not a file (/dev/stdout, a FIFO) cannot be renamed over: it is written as it
    // stands once the commit is done. The error is the OS text.
    [[nodiscard]] Result<void> add_file(const std::filesystem::path& final_path, std::string_view bytes);

    // Puts the whole output in place (see the top of this file). Before the record, a
    // stop or a failure leaves everything as it was: "Cannot write {path} to disk: {os
    // error}", "{name} is a folder: ...", the stop's text. The new bundle failing to take
    // the folder's place: "Cannot put the new bundle in place of {folder}: {os error}",
    // the last bundle kept. Once the bundle is in place the build has succeeded: a file
    // that then cannot take its name is left to the next build (its record stays).
    [[nodiscard]] Result<void> commit();
    bool committed() const { return committed_; }

    // A failed build's result document, written (temporary name, synced, renamed) while
    // the folder's lock is still held, once the build's own folder and temporary files
    // are removed. The error is the OS text.
    [[nodiscard]] Result<void> write_failure_file(const std::filesystem::path& final_path, std::string_view bytes);

    // A step's failure text as the operator reads it: the new bundle's folder is named
    // as the folder it is for (the only name the operator knows), and when the disk
    // filled up while the last bundle still takes its room, what can be done about it:
    // "{failure}. The disk cannot hold the new bundle beside the last one: {folder} keeps
    // the last bundle ({size}) until a new one is whole; removing it makes room".
    std::string explain(std::string failure) const;

private:
    // A file to put in place: staged beside its name, or, for a name that is not a
    // file, its bytes to write there once the bundle is in place.
    struct Placed {
        std::filesystem::path final_path;
        std::optional<common::StagedFile> staged;
        std::string bytes;
    };

    BundleBuild() = default;
    // Removes what an uncommitted build made; the locks stay.
    void discard();
    [[nodiscard]] Result<void> move_bundle_in_place(const std::string& record_checksums);

    std::filesystem::path folder_;
    std::filesystem::path work_dir_;
    std::optional<std::filesystem::path> iso_;
    std::vector<std::filesystem::path> stale_;
    std::optional<common::NameLock> folder_lock_;
    std::optional<common::NameLock> iso_lock_;
    std::optional<common::StagedFile> iso_image_;
    std::vector<Placed> files_;
    std::filesystem::path last_;  // where the last bundle stands once replaced
    bool committed_ = false;
};

// The bytes of the regular files below `dir` (links not followed), for messages.
uint64_t tree_bytes(const std::filesystem::path& dir);

// "412.3 MB": decimal megabytes (as ls -h --si and file managers show them), one decimal.
std::string size_text(uint64_t bytes);

}  // namespace baydock::bundle
