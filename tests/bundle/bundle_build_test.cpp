// A build's life-cycle on its bundle folder: which folders it may take, the one lock per
// folder, the new bundle built beside the last one, and what a failed, stopped or
// killed build leaves behind.
#include "bundle/bundle_build.hpp"

#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>

#include "bundle/manifest.hpp"
#include "support/test_support.hpp"

namespace baydock::bundle {
namespace {

namespace fs = std::filesystem;
using test::names_in;
using test::read_text;
using test::TempDir;
using test::tree_contents;
using test::write_text;

// The alternative handed to each BundleBuild::begin call. The refusals for foreign files and for a
// non-folder in the first test end with this same phrase.
const char* const kAlternative = "choose another --out folder";

// Writes a manifest with the bundle module's own writer, so the folder counts as one a build of
// ours wrote. Rows then keep it, spoil it, or reach it through a link. A failed ASSERT here
// returns only from this helper, not from the calling test.
void write_our_manifest(const fs::path& dir) {
    fs::create_directories(dir);
    auto manifest = new_bundle_manifest("1.0.0", BundleKind::full, {"core"}, "all", StorageState::enabled, {});
    ASSERT_TRUE(write_bundle_manifest(dir, manifest));
}

// Everything below `dir`, by path: what a check must leave exactly as it was. The lock
// file beside the folder is taken before the folder is looked at, and stays.
std::map<std::string, std::string> everything_below(const fs::path& dir) {
    auto all = tree_contents(dir);
    // The lock appears in the parent folder as ".<name>.ov-baydock-lock", so dropping entries by
    // suffix removes it wherever the tree is rooted.
    std::erase_if(all, [](const auto& entry) { return entry.first.ends_with(".ov-baydock-lock"); });
    return all;
}

// Each row prepares the folder and an outside folder. A null error means begin accepts the folder,
// and the test then writes, checksums and commits a tiny bundle to show what the commit keeps and
// removes.
TEST(BundleBuild, TakesOnlyAnEmptyFolderOrOneWhoseManifestABuildOfOursWrote) {
    struct Row {
        const char* name;
        std::function<void(const fs::path& folder, const fs::path& outside)> prepare;
        const char* error;  // "{folder}"; null: taken
    };
    const Row rows[] = {
        {"missing", [](const fs::path&, const fs::path&) {}, nullptr},
        {"empty", [](const fs::path& f, const fs::path&) { fs::create_directories(f); }, nullptr},
        {"a finished bundle with stale files, a link out and a planted file",
         [](const fs::path& f, const fs::path& o) {
             // Stale files, a planted file and a link pointing outside must all vanish on commit.
             // The outside folder's "keep" must survive, so removing the last bundle does not
             // follow the link.
             write_our_manifest(f);
             write_text(f / "images.tar.gz", "old images");
             write_text(f / "config" / "old.env", "A=1");
             write_text(f / "planted.txt", "not from this release");
             fs::create_directory_symlink(o, f / "link-out");
         },
         nullptr},
        {"someone's thesis beside an empty bundle-profiles",
         [](const fs::path& f, const fs::path&) {
             // A file named like a bundle part is not enough: without a manifest of ours the
             // folder is someone else's.
             write_text(f / "thesis.txt", "four years");
             write_text(f / "bundle-profiles", "");
         },
         "{folder} holds files that are not a bundle built here: move them away or choose another --out folder"},
        {"a downloaded release archive among someone's downloads",
         [](const fs::path& f, const fs::path&) {
             // A release archive's name among other files does not make the folder a bundle
             // either.
             write_text(f / "orvane-bundle-1.0.0.tar.gz", "archive");
             write_text(f / "photo.jpg", "jpeg");
         },
         "{folder} holds files that are not a bundle built here: move them away or choose another --out folder"},
        {"a manifest that is no manifest",
         [](const fs::path& f, const fs::path&) { write_text(f / "bundle-manifest.json", "{}"); },
         "{folder} holds files that are not a bundle built here: move them away or choose another --out folder"},
        {"a manifest another program wrote",
         [](const fs::path& f, const fs::path&) {
             write_our_manifest(f);
             std::string text = read_text(f / "bundle-manifest.json");
             // Replaces the 12-character quoted name "\"ov-baydock\"" (10 letters plus two
             // quotes). A well-formed manifest is still refused when another program wrote it, so
             // begin checks the writer and not just the shape.
             text.replace(text.find("\"ov-baydock\""), 12, "\"other-tool\"");
             write_text(f / "bundle-manifest.json", text);
         },
         "{folder} holds files that are not a bundle built here: move them away or choose another --out folder"},
        {"a manifest that is a link to one outside",
         [](const fs::path& f, const fs::path& o) {
             // The manifest is valid and ours but reached through a symlink. It is refused, so
             // begin does not follow a link to accept a folder.
             write_our_manifest(o);
             fs::create_directories(f);
             fs::create_symlink(o / "bundle-manifest.json", f / "bundle-manifest.json");
         },
         "{folder} holds files that are not a bundle built here: move them away or choose another --out folder"},
        {"a file", [](const fs::path& f, const fs::path&) { write_text(f, "x"); },
         "{folder} is not a folder: move it away or choose another --out folder"},
        {"a link to a finished bundle",
         [](const fs::path& f, const fs::path& o) {
             // The folder itself is a link to a real bundle of ours. It gets the "not a folder"
             // refusal, not the one for foreign files.
             write_our_manifest(o);
             fs::create_directory_symlink(o, f);
         },
         "{folder} is not a folder: move it away or choose another --out folder"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir tmp;
        // The folder sits two levels down so that its parent "out" exists. The work folder and the
        // lock both appear there.
        const fs::path folder = tmp / "out" / "layout";
        const fs::path outside = tmp / "outside";
        // Every row gets outside/keep, both for the link rows to point at and to show that a
        // commit never removes what a link leads to.
        write_text(outside / "keep", "keep");
        fs::create_directories(tmp / "out");
        row.prepare(folder, outside);
        // The snapshot covers the whole temporary tree, outside included. A refusal must change
        // nothing anywhere except the lock file.
        const auto before = everything_below(tmp.path());

        auto build = BundleBuild::begin(folder, kAlternative);
        if (row.error) {
            ASSERT_FALSE(build);
            // The expected text is a runtime string with a named {folder} argument, hence
            // fmt::runtime.
            EXPECT_EQ(build.error(), fmt::format(fmt::runtime(row.error), fmt::arg("folder", folder.string())));
            EXPECT_EQ(everything_below(tmp.path()), before) << "a refused folder was changed";
            continue;
        }
        ASSERT_TRUE(build) << build.error();
        // The new bundle's folder stands beside the last one and starts empty.
        EXPECT_EQ(build->work_dir().parent_path(), folder.parent_path());
        // The work folder is hidden beside the target and named ".<folder name>.ov-baydock-build-"
        // plus a suffix. The next test relies on that prefix to spot leftovers.
        EXPECT_TRUE(build->work_dir().filename().string().starts_with(".layout.ov-baydock-build-"));
        EXPECT_TRUE(fs::is_empty(build->work_dir()));
        // A minimal new bundle: a placeholder manifest and an empty digest set. Checksums are
        // written before commit, which is why SHA256SUMS is among the final names.
        write_text(build->work_dir() / "bundle-manifest.json", "new");
        common::FileDigests digests;
        ASSERT_TRUE(build->write_checksums(digests));
        auto committed = build->commit();
        ASSERT_TRUE(committed) << committed.error();
        // After commit, work_dir reports the final folder, because the new bundle has taken the
        // old name.
        EXPECT_EQ(build->work_dir(), folder);
        // All of the last bundle is gone, stale files included; what a link led to stays.
        EXPECT_EQ(names_in(folder), (std::set<std::string>{"bundle-manifest.json", "SHA256SUMS"}));
        EXPECT_EQ(names_in(tmp / "out"), (std::set<std::string>{"layout", ".layout.ov-baydock-lock"}))
            << "the lock is held until the build is dropped";
        EXPECT_EQ(read_text(outside / "keep"), "keep");
    }
}

TEST(BundleBuild, KeepsTheLastBundleUntilTheNewOneIsInPlaceAndRemovesItsOwnFolderOtherwise) {
    TempDir tmp;
    const fs::path folder = tmp / "layout";
    write_our_manifest(folder);
    write_text(folder / "images.tar", "last images");
    const auto last = tree_contents(folder);

    // A mode other than the usual default, so the check below can tell whether the work folder
    // copied the target's mode.
    fs::permissions(folder, fs::perms(0750));
    fs::path work;
    {
        auto build = BundleBuild::begin(folder, kAlternative);
        ASSERT_TRUE(build) << build.error();
        work = build->work_dir();
        EXPECT_EQ(fs::status(work).permissions(), fs::perms(0750)) << "the new bundle's folder keeps the folder's access";
        write_text(work / "images.tar", "half of the new images");
        // While the build runs, the last bundle stays byte for byte as it was.
        EXPECT_EQ(tree_contents(folder), last);
    }
    // Dropped without commit: the failed build's folder goes, the last bundle stays.
    EXPECT_FALSE(fs::exists(work));
    EXPECT_EQ(tree_contents(folder), last);
    // Only "layout" remains, so dropping the build also removes its lock file.
    EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"layout"});

    // A build that was never given a folder leaves none behind either, and its own
    // folder is for everyone who reads the media, whatever the umask.
    {
        // Under umask 077 a plain mkdir would give 0700. Expecting 0755 shows begin sets the mode
        // itself for a folder that did not exist. The umask is restored before any assertion can
        // return early.
        const mode_t umask_before = ::umask(077);
        auto fresh = BundleBuild::begin(tmp / "fresh", kAlternative);
        ::umask(umask_before);
        ASSERT_TRUE(fresh) << fresh.error();
        EXPECT_EQ(fs::status(fresh->work_dir()).permissions(), fs::perms(0755));
    }
    // Once the fresh build is dropped, its folder, its work folder and its lock are all gone.
    EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"layout"});
}

TEST(BundleBuild, OneBuildPerFolderAndTheNextRemovesWhatAKilledOneLeft) {
    TempDir tmp;
    const fs::path folder = tmp / "layout";
    write_our_manifest(folder);
    // What a build killed with SIGKILL leaves: its half-built folder beside the bundle.
    write_text(tmp / ".layout.ov-baydock-build-k1ll3d" / "images.tar", "half");
    write_text(tmp / ".layout.ov-baydock-last-k1ll3d" / "bundle-manifest.json", "half removed");
    write_text(tmp / ".other.ov-baydock-build-abcdef" / "x", "another folder's build");

    auto first = BundleBuild::begin(folder, kAlternative);
    ASSERT_TRUE(first) << first.error();
    // Begin cleared only the leftovers of "layout". The other folder's build stays, and the lock
    // now exists.
    EXPECT_EQ(names_in(tmp.path()), (std::set<std::string>{"layout", first->work_dir().filename().string(),
                                                           ".other.ov-baydock-build-abcdef", ".layout.ov-baydock-lock"}));

    // While it runs, a second build of the folder (by any path to it) is refused at once
    // and touches nothing.
    for (const fs::path& again : {folder, tmp / "." / "layout" / "", fs::path(fmt::format("{}/../{}/layout",
                                                                                         tmp.path().string(),
                                                                                         tmp.path().filename().string()))}) {
        // The three paths are the folder itself, one with "." and a trailing slash, and one that
        // climbs out through ".." and back. All are refused, so the lock is tied to the folder
        // they all name, not to the text of the path.
        SCOPED_TRACE(again.string());
        auto second = BundleBuild::begin(again, kAlternative);
        ASSERT_FALSE(second);
        EXPECT_TRUE(second.error().starts_with("A build is already running in ")) << second.error();
        EXPECT_TRUE(fs::exists(first->work_dir()));
    }
    // The work folder gets a real manifest before commit, so the committed folder again passes the
    // ownership check.
    write_our_manifest(first->work_dir());
    common::FileDigests digests;
    ASSERT_TRUE(first->write_checksums(digests));
    ASSERT_TRUE(first->commit());
    // Past the commit, the folder under the name is the new one, and it is still held.
    auto during = BundleBuild::begin(folder, kAlternative);
    ASSERT_FALSE(during);
    EXPECT_EQ(during.error(), fmt::format("A build is already running in {}", folder.string()));
}

TEST(BundleBuild, AFullDiskNamesTheLastBundleAndWhatRemovingItGains) {
    TempDir tmp;
    const fs::path folder = tmp / "layout";
    write_our_manifest(folder);
    // 2,500,000 bytes of images make the size in the message visible.
    write_text(folder / "images.tar", std::string(2'500'000, 'x'));
    auto build = BundleBuild::begin(folder, kAlternative);
    ASSERT_TRUE(build) << build.error();
    // The size named is the last bundle's files added together. With a small manifest, 2,500,000
    // plus a few hundred bytes divided by 1e6 prints as "2.5 MB".
    const uint64_t bytes = fs::file_size(folder / "images.tar") + fs::file_size(folder / "bundle-manifest.json");
    struct Row {
        std::string failure, explained;
    };
    // Two wordings of a full disk, the OS style "(os error 28)" and a lowercase "no space left on
    // device", both get the explanation appended after a period. Any other failure comes back
    // unchanged.
    const Row rows[] = {
        {"Error writing chunk to disk: No space left on device (os error 28)",
         fmt::format("Error writing chunk to disk: No space left on device (os error 28). The disk cannot hold the new "
                     "bundle beside the last one: {} keeps the last bundle ({:.1f} MB) until a new one is whole; "
                     "removing it makes room",
                     folder.string(), static_cast<double>(bytes) / 1e6)},
        {"Failed to save images: write /x/images.tar: no space left on device",
         fmt::format("Failed to save images: write /x/images.tar: no space left on device. The disk cannot hold the new "
                     "bundle beside the last one: {} keeps the last bundle ({:.1f} MB) until a new one is whole; "
                     "removing it makes room",
                     folder.string(), static_cast<double>(bytes) / 1e6)},
        {"Download failed with status: 404 Not Found", "Download failed with status: 404 Not Found"},
    };
    // explain is called several times on one build and depends only on the failure text and the
    // last bundle.
    for (const auto& row : rows) EXPECT_EQ(build->explain(row.failure), row.explained);
}

TEST(BundleBuild, RefusesAMountPointWhichTheNewBundleCannotReplaceInOneStep) {
    auto expect_refused = [](const fs::path& folder) {
        auto build = BundleBuild::begin(folder, kAlternative);
        ASSERT_FALSE(build);
        EXPECT_EQ(build.error(),
                  fmt::format("{} is a mount point: the new bundle is built beside the folder and takes its place in "
                              "one step, which cannot cross disks: choose a folder inside it",
                              folder.string()));
        // A refused mount point is left empty: nothing was created inside it.
        EXPECT_TRUE(fs::is_empty(folder));
    };
    // A 1 MiB file system of its own. When the environment cannot provide one, the test is skipped
    // with the reason SmallDisk gives.
    test::SmallDisk disk(1 << 20);
    if (!disk.available()) GTEST_SKIP() << disk.reason();
    expect_refused(disk.path());

    // A bind mount shares the disk of the folder above it, but cannot be renamed either.
    TempDir tmp;
    fs::create_directories(tmp / "elsewhere");
    fs::create_directories(tmp / "out" / "layout");
    // A bind mount puts the folder on the same disk as its parent, yet it is still refused because
    // a mount point cannot be renamed away.
    ASSERT_EQ(::mount((tmp / "elsewhere").c_str(), (tmp / "out" / "layout").c_str(), nullptr, MS_BIND, nullptr), 0);
    // expect_refused is a lambda, so a failed ASSERT inside it returns only from the lambda, and
    // the unmount below still runs. MNT_DETACH detaches the mount even while it is busy, so the
    // temporary tree can be removed.
    expect_refused(tmp / "out" / "layout");
    ::umount2((tmp / "out" / "layout").c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace baydock::bundle
