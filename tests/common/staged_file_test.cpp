// Files that take their name only once whole, and the one-writer-per-name lock.
#include "common/staged_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include <fcntl.h>
#include <sys/file.h>

#include "common/name_lock.hpp"
#include "common/unique_fd.hpp"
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
    // And one that a program still running writes: it holds the file's lock.
    const fs::path live = tmp / ".out.iso.partial-l1v3ly";
    write_text(live, "being written");
    UniqueFd held(::open(live.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);

    {
        auto staged = StagedFile::create(iso);
        ASSERT_TRUE(staged) << staged.error();
        EXPECT_EQ(staged->path().parent_path(), tmp.path());
        ASSERT_TRUE(staged->file().write_all("half an ima"));
        EXPECT_EQ(read_text(iso), "the last good image");
        EXPECT_EQ(names_in(tmp.path()), (std::set<std::string>{"out.iso", staged->path().filename().string(),
                                                                ".other.iso.partial-abcdef", live.filename().string()}));
        // While it is written, its own lock keeps another writer's sweep off it.
        UniqueFd other(::open(staged->path().c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
    }
    // Dropped unfinished: the last file stays, and nothing of the new one.
    EXPECT_EQ(read_text(iso), "the last good image");
    EXPECT_EQ(names_in(tmp.path()),
              (std::set<std::string>{"out.iso", ".other.iso.partial-abcdef", live.filename().string()}));
    held.reset();

    auto staged = StagedFile::create(iso);
    ASSERT_TRUE(staged) << staged.error();
    ASSERT_TRUE(staged->file().write_all("the new image"));
    auto placed = staged->commit();
    ASSERT_TRUE(placed) << placed.error();
    EXPECT_EQ(read_text(iso), "the new image");
    EXPECT_EQ(static_cast<uintmax_t>(placed->st_size), fs::file_size(iso));
    EXPECT_EQ(names_in(tmp.path()), (std::set<std::string>{"out.iso", ".other.iso.partial-abcdef"}))
        << "a temporary file nobody holds any more is swept";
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

// `flock -n` run as another process: whether it could take the lock file's lock.
bool another_process_can_lock(const fs::path& file) {
    auto run = run_process({.argv = {"flock", "-n", file.string(), "true"}});
    return run && run->status.success();
}

TEST(NameLock, OneHolderAtATimeAcrossProcessesWhateverBecomesOfTheNameAndNoneInheritedByChildren) {
    TempDir tmp;
    const fs::path folder = tmp / "out" / "layout";
    fs::create_directories(folder);
    const fs::path file = tmp / "out" / ".layout.ov-baydock-lock";
    EXPECT_EQ(NameLock::file_of(folder), file);
    {
        auto lock = NameLock::acquire(folder, "busy");
        ASSERT_TRUE(lock) << lock.error();
        auto second = NameLock::acquire(tmp / "out" / "." / "layout", "busy");
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), "busy");
        EXPECT_FALSE(another_process_can_lock(file));

        // The folder is swapped away and missing for a while: its name stays locked.
        fs::rename(folder, tmp / "out" / "aside");
        EXPECT_FALSE(NameLock::acquire(folder, "busy"));
        fs::rename(tmp / "out" / "aside", folder);

        // A child started while it is held (docker save, which can outlive a stopped
        // build) does not keep it.
        auto child = ChildProcess::spawn({.argv = {"sleep", "30"}});
        ASSERT_TRUE(child) << child.error();
        lock = NameLock::acquire(tmp / "other", "busy");  // lets go of the folder's
        ASSERT_TRUE(lock) << lock.error();
        EXPECT_FALSE(fs::exists(file)) << "a holder that lets go takes its lock file with it";
        EXPECT_TRUE(another_process_can_lock(file));
        child->kill(SIGKILL);
    }
    EXPECT_TRUE(NameLock::wait_until_all_released(std::chrono::milliseconds(0)));
    // One a killed holder left (here: flock's) is taken over.
    ASSERT_TRUE(fs::exists(file));
    EXPECT_TRUE(NameLock::acquire(folder, "busy"));

    auto missing = NameLock::acquire(tmp / "missing" / "layout", "busy");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "Cannot lock " + (tmp / "missing" / "layout").string() + ": No such file or directory (os error 2)");
    fs::create_directory(tmp / ".planted.ov-baydock-lock");
    auto planted = NameLock::acquire(tmp / "planted", "busy");
    ASSERT_FALSE(planted);
    EXPECT_TRUE(planted.error().starts_with("Cannot lock " + (tmp / "planted").string() + ": ")) << planted.error();
}

}  // namespace
}  // namespace baydock::common
