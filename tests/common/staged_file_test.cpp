// Files that take their name only once whole, and the one-build-per-folder lock.
#include "common/staged_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "common/folder_lock.hpp"
#include "common/process.hpp"
#include "support/test_support.hpp"

namespace baydock::common {
namespace {

namespace fs = std::filesystem;
using test::names_in;
using test::read_text;
using test::TempDir;
using test::write_text;

TEST(StagedFile, TakesItsNameOnlyOnceCommittedAndLeavesNothingOtherwise) {
    TempDir tmp;
    const fs::path iso = tmp / "out.iso";
    write_text(iso, "the last good image");
    // What killed runs left: their temporary files of this name, not of another.
    write_text(tmp / ".out.iso.partial-k1ll3d", "cut");
    write_text(tmp / ".other.iso.partial-abcdef", "someone else's run");

    {
        auto staged = StagedFile::create(iso);
        ASSERT_TRUE(staged) << staged.error();
        EXPECT_EQ(staged->path().parent_path(), tmp.path());
        ASSERT_TRUE(staged->file().write_all("half an ima"));
        EXPECT_EQ(read_text(iso), "the last good image");
        EXPECT_EQ(names_in(tmp.path()), (std::set<std::string>{"out.iso", staged->path().filename().string(),
                                                                ".other.iso.partial-abcdef"}));
    }
    // Dropped unfinished: the last file stays, and nothing of the new one.
    EXPECT_EQ(read_text(iso), "the last good image");
    EXPECT_EQ(names_in(tmp.path()), (std::set<std::string>{"out.iso", ".other.iso.partial-abcdef"}));

    auto staged = StagedFile::create(iso);
    ASSERT_TRUE(staged) << staged.error();
    ASSERT_TRUE(staged->file().write_all("the new image"));
    auto placed = staged->commit();
    ASSERT_TRUE(placed) << placed.error();
    EXPECT_EQ(read_text(iso), "the new image");
    EXPECT_EQ(static_cast<uintmax_t>(placed->st_size), fs::file_size(iso));
    EXPECT_EQ(names_in(tmp.path()), (std::set<std::string>{"out.iso", ".other.iso.partial-abcdef"}));
}

TEST(StagedFile, ARenameThatFailsKeepsWhatStoodThereAndRemovesTheNewFile) {
    TempDir tmp;
    fs::create_directories(tmp / "images.tar.gz" / "inside");
    auto staged = StagedFile::create(tmp / "images.tar.gz");
    ASSERT_TRUE(staged) << staged.error();
    ASSERT_TRUE(staged->file().write_all("gz"));
    auto placed = staged->commit();
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error(), "Is a directory (os error 21)");
    EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"images.tar.gz"});
    EXPECT_TRUE(fs::exists(tmp / "images.tar.gz" / "inside"));
}

// `flock -n` run as another process: whether it could take the folder's lock.
bool another_process_can_lock(const fs::path& folder) {
    auto run = run_process({.argv = {"flock", "-n", folder.string(), "true"}});
    return run && run->status.success();
}

TEST(FolderLock, OneHolderAtATimeAcrossProcessesAndNoneInheritedByChildren) {
    TempDir tmp;
    const fs::path folder = tmp / "out" / "layout";
    {
        auto lock = FolderLock::acquire(folder);
        ASSERT_TRUE(lock) << lock.error();
        EXPECT_TRUE(fs::is_directory(folder)) << "a missing folder is made";
        auto second = FolderLock::acquire(folder);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), "A build is already running in " + folder.string());
        EXPECT_FALSE(another_process_can_lock(folder));

        // A child started while it is held (docker save, which can outlive a stopped
        // build) does not keep it.
        auto child = ChildProcess::spawn({.argv = {"sleep", "30"}});
        ASSERT_TRUE(child) << child.error();
        lock = FolderLock::acquire(tmp.path());  // lets go of the folder's
        ASSERT_TRUE(lock) << lock.error();
        EXPECT_TRUE(another_process_can_lock(folder));
        child->kill(SIGKILL);
    }
    EXPECT_TRUE(FolderLock::wait_until_all_released(std::chrono::milliseconds(0)));

    write_text(tmp / "file", "x");
    fs::create_directory_symlink(tmp / "out", tmp / "link");
    for (const fs::path& not_a_folder : {tmp / "file", tmp / "link"}) {
        SCOPED_TRACE(not_a_folder.string());
        auto refused = FolderLock::acquire(not_a_folder);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), not_a_folder.string() + " is not a folder");
    }
    auto missing = FolderLock::acquire_existing(tmp / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Cannot lock " + (tmp / "missing").string() + ": No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(tmp / "missing"));
}

}  // namespace
}  // namespace baydock::common
