/*
 * Tests for extract_tar_gz, which unpacks a gzipped tar into a folder. Each test builds an archive
 * through a Fixture, unpacks it into a staging folder inside a temporary directory, and inspects
 * the result with lstat, tree_of and expect_links_inside. Each table test makes a fresh Fixture
 * per row. It snapshots the staging folder and a sibling "outside" folder before unpacking and
 * compares them afterwards. A refused archive must therefore leave staging exactly as it was, and
 * nothing may appear outside. The cases cover mode and time handling, replacing existing names,
 * keeping entries and links inside the folder, depth and length limits, names that break lines,
 * the ISO path limit, and damaged or truncated streams.
 */
#include "pipeline/archive_extract.hpp"

#include <gtest/gtest.h>

#include <limits.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/process.hpp"
#include "support/archive_maker.hpp"
#include "support/test_support.hpp"

namespace baydock::pipeline {
namespace {

namespace fs = std::filesystem;
using test::ArchiveEntry;
using test::dir_entry;
using test::file_entry;
using test::read_text;
using test::symlink_entry;
using test::TempDir;
using test::write_text;

// One Fixture per scenario. The staging folder is not created here, so a row that plants nothing
// starts with no staging folder at all, while `outside` exists so that anything written through an
// escaping link shows up in outside_names.
struct Fixture {
    TempDir dir{"bd-ax"};
    fs::path dest = dir / "staging";
    fs::path outside = dir / "outside";
    fs::path archive = dir / "bundle.tar.gz";

    Fixture() { fs::create_directories(outside); }

    Result<void> extract(const std::vector<ArchiveEntry>& entries, const test::ArchiveOptions& options = {},
                         const UnpackLimits& limits = {}) {
        // Every call rewrites the same archive path, so rows that reuse one Fixture, as the ISO
        // test does, each get a freshly built archive.
        test::make_archive(archive, entries, options);
        return extract_file(limits);
    }
    // Unpacks whatever bytes already sit at `archive`. The damaged-stream test writes raw bytes
    // there and calls this directly, bypassing make_archive.
    Result<void> extract_file(const UnpackLimits& limits = {}) {
        auto input = common::InputFile::open(archive);
        // A failed open becomes a failure with its own text, so a test that compares error
        // messages fails instead of matching by accident.
        if (!input) return fail("cannot open the test archive: " + input.error());
        return extract_tar_gz(*input, dest, limits);
    }
    // Full path strings of everything below `outside`. Tests compare a snapshot taken before
    // unpacking with one taken after, and an empty result means nothing landed there.
    std::vector<std::string> outside_names() const {
        std::vector<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(outside)) names.push_back(e.path().string());
        return names;
    }
};

// Concatenates `text` `times` times; for example, repeated("a/", 3) gives "a/a/a/", and zero times
// gives an empty string.
std::string repeated(const std::string& text, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += text;
    return out;
}

// Twelve times through sub/up (the top), then far more ".." than the test folder is deep.
const std::string kThroughLinks = repeated("sub/up/", 12) + repeated("../", 24);

// Every path below `dir`, links not followed, with what it is.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
    // Keys are paths relative to `dir`; values are "dir", "file:" plus the content, or "link:"
    // plus the stored target. Two trees compare equal only if names, kinds, contents and link
    // targets all match.
    std::map<std::string, std::string> tree;
    // A missing folder yields an empty map, the same as an empty folder, so "left nothing behind"
    // holds whether staging was never made or was emptied again.
    if (!fs::exists(fs::symlink_status(dir))) return tree;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        auto status = fs::symlink_status(it->path());
        // read_symlink gives the stored target without following it, and the iterator does not
        // descend into directory links by default, so a link to outside never pulls outside files
        // into the tree.
        std::string what = fs::is_symlink(status) ? "link:" + fs::read_symlink(it->path()).string()
                           : fs::is_directory(status) ? "dir"
                                                      : "file:" + read_text(it->path());
        tree[fs::relative(it->path(), dir).string()] = what;
    }
    return tree;
}

// Whether every link below `dir` but those `planted` by the test resolves, as `readlink -f`
// resolves it, to a place inside.
void expect_links_inside(const fs::path& dir, const std::map<std::string, std::string>& planted) {
    if (!fs::exists(fs::symlink_status(dir))) return;
    // canonical resolves any links in `dir` itself, so the prefix compares like with like against
    // the fully resolved output of readlink -f.
    const std::string top = fs::canonical(dir).string();
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        // Links planted by the test before unpacking are skipped, because some of them point
        // outside on purpose; they are keyed in the same relative form tree_of uses.
        if (!it->is_symlink() || planted.contains(fs::relative(it->path(), dir).string())) continue;
        // readlink -f resolves every component and follows chains of links, so a link that only
        // leaves the folder through another link is still caught.
        auto resolved = common::run_process({.argv = {"readlink", "-f", it->path().string()}});
        // ASSERT in a void helper returns only from this helper, not from the calling test.
        ASSERT_TRUE(resolved);
        // Cuts the output at the first line feed; if there is none, find gives npos and substr
        // keeps the whole string.
        std::string where = resolved->stdout_bytes.substr(0, resolved->stdout_bytes.find('\n'));
        // The "/" appended to the prefix keeps a sibling such as a "staging2" folder from passing
        // as inside.
        EXPECT_TRUE(where == top || where.starts_with(top + "/")) << it->path() << " resolves to " << where;
    }
}

// lstat reads the link itself, not its target. On failure the EXPECT records it and a zeroed stat
// is returned, so later checks see mode 0 rather than crashing.
struct stat lstat_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

TEST(ExtractTarGz, UnpacksFilesFoldersAndLinksWithTheirTimesAndPermissionBits) {
    Fixture f;
    // Takes the entry by value, sets its mtime and returns the copy, so an entry can be given a
    // time inline in the list.
    auto with = [](ArchiveEntry e, int64_t mtime) {
        e.mtime = mtime;
        return e;
    };
    auto r = f.extract({
        with(dir_entry("app", 0750), 1600000000),
        with(file_entry("app/run.sh", "#!/bin/sh\n", 04755), 1650000000),
        file_entry("app/shared.env", "A=1\n", 0666),
        file_entry("app/open.sh", "#!/bin/sh\n", 0777),
        dir_entry("scratch", 01777),
        symlink_entry("app/current", "run.sh"),
        {.name = "app/again", .type = ArchiveEntry::Type::hardlink, .target = "app/run.sh"},
        {.name = "app/big.bin", .size = 3 * 1024 * 1024 + 7},
        with(dir_entry("ro", 0555), 1610000000),
        file_entry("ro/inside.txt", "written after its folder\n"),
        file_entry("./dotted/./name.txt", "dots\n"),
        {.name = "pipe", .type = ArchiveEntry::Type::fifo},
    });
    ASSERT_TRUE(r) << r.error();

    EXPECT_EQ(read_text(f.dest / "app/run.sh"), "#!/bin/sh\n");
    // The archive gives 04755; only 0755 may remain.
    EXPECT_EQ(lstat_of(f.dest / "app/run.sh").st_mode & 07777, 0755u) << "set-user-ID dropped";
    EXPECT_EQ(lstat_of(f.dest / "app/run.sh").st_mtim.tv_sec, 1650000000);
    // Nobody but the owner may change what will be summed onto the media.
    EXPECT_EQ(lstat_of(f.dest / "app/shared.env").st_mode & 07777, 0644u) << "write for group and others cleared";
    // 0777 becomes 0755: the write bits for group and others are cleared, and execute is kept.
    EXPECT_EQ(lstat_of(f.dest / "app/open.sh").st_mode & 07777, 0755u) << "write for group and others cleared";
    EXPECT_EQ(fs::read_symlink(f.dest / "app/current"), "run.sh");
    // The same inode shows that the hard link entry was made as a link to run.sh, not as a copy.
    EXPECT_EQ(lstat_of(f.dest / "app/again").st_ino, lstat_of(f.dest / "app/run.sh").st_ino);
    // The size-only entry must arrive whole: 3 * 1024 * 1024 + 7 = 3145735 bytes.
    EXPECT_EQ(fs::file_size(f.dest / "app/big.bin"), 3u * 1024 * 1024 + 7);
    // The "./" components are dropped, so "./dotted/./name.txt" lands at dotted/name.txt.
    EXPECT_EQ(read_text(f.dest / "dotted/name.txt"), "dots\n");
    // The fifo entry is skipped without failing the whole extraction, since r was asserted true.
    EXPECT_FALSE(fs::exists(fs::symlink_status(f.dest / "pipe")));

    // Folder metadata comes last: writing into the folders afterwards would move their
    // times, and a read-only folder could not be filled.
    EXPECT_EQ(lstat_of(f.dest / "app").st_mode & 07777, 0750u);
    // This time holds only if it was set after run.sh, shared.env and the other entries were
    // written into app.
    EXPECT_EQ(lstat_of(f.dest / "app").st_mtim.tv_sec, 1600000000);
    // 0555 becomes 0755: owner write is added so later builds can replace the contents.
    EXPECT_EQ(lstat_of(f.dest / "ro").st_mode & 07777, 0755u) << "its owner may write it";
    EXPECT_EQ(lstat_of(f.dest / "ro").st_mtim.tv_sec, 1610000000);
    // 01777 becomes 01755.
    EXPECT_EQ(lstat_of(f.dest / "scratch").st_mode & 07777, 01755u) << "the sticky bit kept, write for all cleared";
    // The file exists even though its folder is read-only in the archive, because the folder's
    // mode is applied only after its contents.
    EXPECT_EQ(read_text(f.dest / "ro/inside.txt"), "written after its folder\n");
}

// A link planted in staging points at a file outside. Unpacking a regular file of the same name
// must replace the link rather than open it and write into the victim.
TEST(ExtractTarGz, OverwritesFilesAndReplacesAPlantedLinkInsteadOfWritingThroughIt) {
    Fixture f;
    fs::create_directories(f.dest);
    write_text(f.dest / "docker-compose.yml", "old\n");
    write_text(f.outside / "victim.txt", "untouched\n");
    fs::create_symlink(f.outside / "victim.txt", f.dest / "image-digests.tsv");

    auto r = f.extract({file_entry("docker-compose.yml", "new\n"), file_entry("image-digests.tsv", "a/b:1\n")});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_text(f.dest / "docker-compose.yml"), "new\n");
    EXPECT_FALSE(fs::is_symlink(f.dest / "image-digests.tsv"));
    EXPECT_EQ(read_text(f.dest / "image-digests.tsv"), "a/b:1\n");
    EXPECT_EQ(read_text(f.outside / "victim.txt"), "untouched\n");
}

// a.env and b.env share one inode. Writing the new data in place would leave both names with the
// last content, so distinct contents prove each name got a new file. ro.txt is owner-read-only, so
// opening it for writing would fail for a non-root user, while replacing the name in the writable
// folder succeeds.
TEST(ExtractTarGz, ReplacesAnExistingFileInsteadOfRewritingItsData) {
    Fixture f;
    fs::create_directories(f.dest);
    // An earlier unpacking left two names for one file, and a read-only one.
    write_text(f.dest / "a.env", "old\n");
    fs::create_hard_link(f.dest / "a.env", f.dest / "b.env");
    write_text(f.dest / "ro.txt", "old\n");
    fs::permissions(f.dest / "ro.txt", fs::perms::owner_read);

    auto r = f.extract({file_entry("a.env", "A=1\n"), file_entry("b.env", "B=2\n"), file_entry("ro.txt", "new\n")});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_text(f.dest / "a.env"), "A=1\n");
    EXPECT_EQ(read_text(f.dest / "b.env"), "B=2\n");
    EXPECT_EQ(read_text(f.dest / "ro.txt"), "new\n");
}

TEST(ExtractTarGz, KeepsEveryEntryInsideTheFolder) {
    struct Row {
        const char* name;
        std::function<std::vector<ArchiveEntry>(const Fixture&)> entries;
        std::optional<std::string> error;  // with {dest} and {outside}; none: succeeds
        std::map<std::string, std::string> files;  // expected inside, after
    } rows[] = {
        {"a name that climbs out is skipped",
         [](const Fixture&) { return std::vector{file_entry("../x.txt", "x"), file_entry("ok.txt", "ok")}; }, std::nullopt,
         {{"ok.txt", "ok"}}},
        {"a name that climbs out half-way is skipped",
         [](const Fixture&) { return std::vector{file_entry("a/../../x.txt", "x"), file_entry("ok.txt", "ok")}; },
         std::nullopt, {{"ok.txt", "ok"}}},
        {"an absolute link",
         [](const Fixture& f) {
             // The refusal names the link `out` itself, so the file meant to go through it is
             // never written.
             return std::vector{symlink_entry("out", f.outside.string()), file_entry("out/evil.txt", "evil")};
         },
         "Cannot unpack `out`: the symbolic link points outside `{dest}` (to `{outside}`)", {}},
        {"a link to a device",
         [](const Fixture&) { return std::vector{symlink_entry("docker-compose.yml", "/dev/zero")}; },
         "Cannot unpack `docker-compose.yml`: the symbolic link points outside `{dest}` (to `/dev/zero`)", {}},
        {"a relative link that climbs out of a folder",
         [](const Fixture&) {
             // Seen from d, ../../outside climbs two levels, past the top of staging.
             return std::vector{dir_entry("d"), symlink_entry("d/up", "../../outside"),
                                file_entry("d/up/sub/evil.txt", "evil")};
         },
         "Cannot unpack `d/up`: the symbolic link points outside `{dest}` (to `../../outside`)", {}},
        {"a link judged from the folder it really lands in",
         [](const Fixture&) {
             // a/b/c leads back to the top, so a/b/c/x is one level higher than it reads.
             return std::vector{dir_entry("a/b"), symlink_entry("a/b/c", "../.."), symlink_entry("a/b/c/x", "../y")};
         },
         "Cannot unpack `a/b/c/x`: the symbolic link points outside `{dest}` (to `../y`)", {}},
        {"a link planted before, then an entry through it",
         [](const Fixture& f) {
             // Made before unpacking, so the link is part of `planted`: expect_links_inside skips
             // it, and a refusal must leave it in place.
             fs::create_directories(f.dest);
             fs::create_directory_symlink(f.outside, f.dest / "out");
             return std::vector{file_entry("out/evil.txt", "evil")};
         },
         "`out/evil.txt` would be written outside `{dest}` through the symbolic link `out`", {}},
        {"a planted link, then a folder entry through it",
         [](const Fixture& f) {
             fs::create_directories(f.dest);
             fs::create_directory_symlink(f.outside, f.dest / "out");
             // Folder entries are checked for the same path as files.
             return std::vector{dir_entry("out/made")};
         },
         "`out/made` would be written outside `{dest}` through the symbolic link `out`", {}},
        {"a dangling link on the way",
         [](const Fixture&) { return std::vector{symlink_entry("gone", "missing"), file_entry("gone/x.txt", "x")}; },
         "Cannot unpack `gone/x.txt`: No such file or directory (os error 2)", {}},
        {"links that stay inside are kept and followed",
         [](const Fixture&) {
             // alias resolves to real, so in.txt lands in real. d/e/back climbs from d/e to the
             // top and then reaches real/in.txt.
             return std::vector{dir_entry("real"), symlink_entry("alias", "./real"), file_entry("alias/in.txt", "in"),
                                dir_entry("d/e"), symlink_entry("d/e/back", "../../real/in.txt")};
         },
         std::nullopt, {{"real/in.txt", "in"}, {"d/e/back", "in"}}},
        {"a hard link cannot reach a file outside",
         [](const Fixture& f) {
             // The hard link to an absolute path outside is refused with the system's not-found
             // error, and the secret stays untouched, since outside_names must not change.
             write_text(f.outside / "secret", "secret");
             return std::vector<ArchiveEntry>{
                 {.name = "h", .type = ArchiveEntry::Type::hardlink, .target = (f.outside / "secret").string()}};
         },
         "Cannot unpack `h`: No such file or directory (os error 2)", {}},
        {"a dangling link, refused before anything reads through it",
         [](const Fixture&) {
             // The dangling link comes last and is still refused, and docker-compose.yml, written
             // before it, must also be gone, since staging has to match its empty pre-state.
             return std::vector{file_entry("docker-compose.yml", "services: {}\n"),
                                symlink_entry("image-digests.tsv", "planted.tsv")};
         },
         "Cannot unpack `image-digests.tsv`: the symbolic link points to nothing inside `{dest}` (to `planted.tsv`)", {}},
        {"a link to nothing through a file",
         [](const Fixture&) { return std::vector{file_entry("a.txt", "a"), symlink_entry("l", "a.txt/b")}; },
         "Cannot unpack `l`: the symbolic link points to nothing inside `{dest}` (to `a.txt/b`)", {}},
        {"two links that lead to each other",
         [](const Fixture&) { return std::vector{symlink_entry("a", "b"), symlink_entry("b", "a")}; },
         "Cannot unpack `a`: the symbolic link points to nothing inside `{dest}` (to `b`)", {}},
        {"a link to an entry that comes later is kept",
         [](const Fixture&) { return std::vector{symlink_entry("notes", "docs/readme"), file_entry("docs/readme", "r")}; },
         std::nullopt, {{"notes", "r"}}},
        // Each link alone stays inside by its names; the kernel follows sub/up back to the
        // top every time, so the climb that follows leaves the folder.
        {"a link that climbs out through another link",
         [](const Fixture&) {
             // By names alone, the target goes 24 components down and then 24 "../" back to
             // top/etc/hostname, which is inside. The kernel instead returns to the top twelve
             // times through sub/up and then climbs 24 levels above it.
             return std::vector{symlink_entry("sub/up", ".."),
                                symlink_entry("release-notes.txt", kThroughLinks + "etc/hostname")};
         },
         "Cannot unpack `release-notes.txt`: the symbolic link points outside `{dest}` (to `" + kThroughLinks +
             "etc/hostname`)",
         {}},
        {"a folder link that climbs out through another link",
         [](const Fixture&) {
             return std::vector{symlink_entry("sub/up", ".."), symlink_entry("notes", "sub/up/../../../../../../../etc")};
         },
         "Cannot unpack `notes`: the symbolic link points outside `{dest}` (to `sub/up/../../../../../../../etc`)", {}},
        // d/a reads as d/x/../.. = the top while d/x is not there; once d/x leads to the
        // top itself, d/a leads above it.
        {"a link that a later link turns outwards",
         [](const Fixture&) {
             // The refusal names d/a, the earlier entry, so a link's verdict depends on links that
             // are unpacked after it.
             return std::vector{dir_entry("d"), symlink_entry("d/a", "x/../.."), symlink_entry("d/x", "..")};
         },
         "Cannot unpack `d/a`: the symbolic link points outside `{dest}` (to `x/../..`)", {}},
        {"a hard link that copies a link to a higher folder",
         [](const Fixture&) {
             // d/l resolves from d to top/real, which is inside. The hard link l2 copies the link
             // itself to the top, where ../real points above staging.
             return std::vector<ArchiveEntry>{dir_entry("d"), file_entry("real", "r"), symlink_entry("d/l", "../real"),
                                              {.name = "l2", .type = ArchiveEntry::Type::hardlink, .target = "d/l"}};
         },
         "Cannot unpack `l2`: the symbolic link points outside `{dest}` (to `../real`)", {}},
        {"links through links that stay inside are kept",
         [](const Fixture&) {
             // notes resolves through sub/up twice, which is the top both times, and then to docs.
             // deep/er/top climbs two levels to the top, and sub/up/docs/readme then reaches the
             // file.
             return std::vector{symlink_entry("sub/up", ".."), file_entry("docs/readme", "read me"),
                                symlink_entry("notes", "sub/up/sub/up/docs"),
                                symlink_entry("deep/er/top", "../../sub/up/docs/readme")};
         },
         std::nullopt, {{"notes/readme", "read me"}, {"deep/er/top", "read me"}}},
        {"an entry deeper than a bundle may be",
         [](const Fixture&) { return std::vector{file_entry(repeated("a/", 300) + "leaf", "x")}; },
         "Cannot unpack `" + repeated("a/", 60) + "...`: it lies 301 folders deep, deeper than the 256 a bundle may have",
         {}},
        {"an entry whose path is longer than a path may be",
         [](const Fixture&) { return std::vector{file_entry(repeated(std::string(250, 'n') + "/", 20) + "leaf", "x")}; },
         "Cannot unpack `" + std::string(120, 'n') +
             "...`: its path is 5024 bytes long, longer than the 4095 bytes a path may have",
         {}},
        {"an entry that a link puts deeper than a bundle may be",
         [](const Fixture&) {
             // The name reads only 102 folders deep, but through l it starts 200 folders down. The
             // count in the message stops at 257, one past the limit, not the 301 the whole path
             // would reach. The quoted name is cut to 120 bytes, "l/" plus 59 "b/".
             return std::vector{dir_entry(repeated("a/", 200)), symlink_entry("l", repeated("a/", 200)),
                                file_entry("l/" + repeated("b/", 100) + "leaf", "x")};
         },
         "Cannot unpack `l/" + repeated("b/", 59) + "...`: it lies 257 folders deep, deeper than the 256 a bundle may have",
         {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh Fixture per row, because rows plant links and write files in staging and
        // outside.
        Fixture f;
        // Entries are built before the snapshots, so links and files a row plants count as already
        // present.
        auto entries = row.entries(f);
        auto before = f.outside_names();
        const auto planted = tree_of(f.dest);
        auto r = f.extract(entries);
        if (row.error) {
            ASSERT_FALSE(r);
            // fmt::runtime is needed because the expected text is a runtime string with named
            // {dest} and {outside} placeholders.
            EXPECT_EQ(r.error(), fmt::format(fmt::runtime(*row.error), fmt::arg("dest", f.dest.string()),
                                             fmt::arg("outside", f.outside.string())));
            EXPECT_EQ(tree_of(f.dest), planted) << "the refused archive left something behind";
        } else {
            ASSERT_TRUE(r) << r.error();
        }
        // Runs on success and on refusal alike: every link left in staging, other than planted
        // ones, must resolve inside.
        expect_links_inside(f.dest, planted);
        for (const auto& [name, content] : row.files) EXPECT_EQ(read_text(f.dest / name), content) << name;
        EXPECT_EQ(f.outside_names(), before) << "something appeared outside";
        // x.txt and y are where the climbing rows aim: ../x.txt from staging is dir/x.txt, and
        // a/b/c/x with ../y lands at dir/y.
        EXPECT_FALSE(fs::exists(f.dir / "x.txt"));
        EXPECT_FALSE(fs::exists(f.dir / "y"));
    }
}

TEST(ExtractTarGz, GivesItsOwnerReadAndWriteOnEverythingItMakes) {
    // A folder its owner cannot write, or a file it cannot read, locks out every later
    // build of the folder for a user who is not root; the other bits stay the archive's.
    Fixture f;
    auto r = f.extract({dir_entry("ro", 0555), file_entry("ro/readonly.txt", "r", 0444),
                        file_entry("ro/none.txt", "n", 0), file_entry("exec.sh", "x", 0575), dir_entry("shut", 0),
                        file_entry("shut/in.txt", "i", 0640)});
    ASSERT_TRUE(r) << r.error();
    // The owner gains read and write, and search for folders; group and other write is cleared;
    // other bits are kept. For example, 0575 gives 0755, a folder of 0 gives 0700, and a file of 0
    // gives 0600.
    const std::map<std::string, unsigned> modes = {{"ro", 0755},       {"ro/readonly.txt", 0644}, {"ro/none.txt", 0600},
                                                   {"exec.sh", 0755},  {"shut", 0700},            {"shut/in.txt", 0640}};
    for (const auto& [name, mode] : modes) EXPECT_EQ(lstat_of(f.dest / name).st_mode & 07777, mode) << name;
    // Reading none.txt proves that the owner-read bit given to it works.
    EXPECT_EQ(read_text(f.dest / "ro/none.txt"), "n");
}

TEST(ExtractTarGz, RefusesANameThatCannotStandOnOneLineAndLeavesNothing) {
    // 64 characters, the shape of a digest column, so the forged name would read as an extra line
    // in a checksum listing.
    const std::string digest(64, '0');
    struct Row {
        const char* name;
        ArchiveEntry entry;
        std::string error;
    } rows[] = {
        {"a line feed that forges a checksum line", file_entry("f\n" + digest + "  /etc/hostname", "x"),
         "Cannot unpack `f\\n" + digest + "  /etc/hostname`: its name holds the control character \\n"},
        {"a trailing carriage return", file_entry("notes.txt\r", "x"),
         "Cannot unpack `notes.txt\\r`: its name holds the control character \\r"},
        {"a terminal title sequence", file_entry("\x1b]0;owned\x07.txt", "x"),
         "Cannot unpack `\\x1b]0;owned\\x07.txt`: its name holds the control character \\x1b"},
        {"a folder whose name holds a tab", file_entry("docs\t/readme", "x"),
         "Cannot unpack `docs\\t/readme`: its name holds the control character \\t"},
        {"a link whose name holds DEL", symlink_entry("l\x7f", "docker-compose.yml"),
         "Cannot unpack `l\\x7f`: its name holds the control character \\x7f"},
        {"bytes that are not UTF-8", file_entry("caf\xe9.txt", "x"), "Cannot unpack `caf\\xe9.txt`: its name is not valid UTF-8"},
        // Unicode-aware readers (an editor, a script in another language) break lines at these.
        {"a C1 control", file_entry("a\u009b2J", "x"), "Cannot unpack `a\\u{9b}2J`: its name holds the control character \\u{9b}"},
        {"next line", file_entry("docs/a\u0085b", "x"),
         "Cannot unpack `docs/a\\u{85}b`: its name holds the control character \\u{85}"},
        {"the line separator", dir_entry("a\u2028b"), "Cannot unpack `a\\u{2028}b`: its name holds the line separator \\u{2028}"},
        {"the paragraph separator", symlink_entry("l\u2029", "docker-compose.yml"),
         "Cannot unpack `l\\u{2029}`: its name holds the paragraph separator \\u{2029}"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Fixture f;
        // The bad entry sits after entries that are already written and before after.txt, so the
        // empty tree shows that the whole archive is undone, not just stopped.
        auto r = f.extract({file_entry("docker-compose.yml", "services: {}\n"), dir_entry("docs"), row.entry,
                            file_entry("after.txt", "a")});
        ASSERT_FALSE(r);
        // The message escapes the offending byte or code point, so the error text itself stays on
        // one line.
        EXPECT_EQ(r.error(), row.error);
        EXPECT_TRUE(tree_of(f.dest).empty()) << "something of the refused archive stayed";
    }
    // What looks odd but is one line of UTF-8 is a name like any other.
    Fixture f;
    // Leading and trailing spaces, a backslash, a bidirectional override and a zero-width space
    // are all valid single-line UTF-8 and must unpack unchanged.
    const std::vector<std::string> names = {" lead", "trail ", "back\\slash", "*star", "-dash", "caf\u00e9 \u65e5\u672c",
                                            "bidi\u202e.txt", "zero\u200bwidth"};
    std::vector<ArchiveEntry> entries;
    for (const auto& name : names) entries.push_back(file_entry(name, name));
    auto r = f.extract(entries);
    ASSERT_TRUE(r) << r.error();
    for (const auto& name : names) EXPECT_EQ(read_text(f.dest / name), name);
}

// xorriso is given the folder's absolute path joined with each entry and refuses one of
// PATH_MAX bytes or more: for an ISO build that is known as the archive is unpacked.
TEST(ExtractTarGz, RefusesForAnIsoAPathTheIsoToolWouldNotTake) {
    Fixture f;
    // The absolute, normalized form of the folder, as the error message quotes it.
    const std::string dest = fs::absolute(f.dest).lexically_normal().string();
    // An entry whose path below the folder is `length` bytes: 200-byte folders, then a file.
    auto entry_of = [](size_t length) {
        // Builds a name of exactly `length` bytes from 200-byte components, 199 'd' plus '/',
        // while more than 250 bytes remain, and fills the rest with 'f'. For length 700 that gives
        // three folders (600 bytes) and a 100-byte file name, keeping every component under 255
        // bytes.
        std::string name;
        while (length - name.size() > 250) name += std::string(199, 'd') + "/";
        name += std::string(length - name.size(), 'f');
        return name;
    };
    // PATH_MAX minus 1 for the terminator, minus the folder, minus the joining '/'. For example,
    // with PATH_MAX 4096 and a 40-byte folder this is 4054.
    const size_t longest = PATH_MAX - 1 - dest.size() - 1;  // the whole path 4095 bytes
    struct Row {
        const char* name;
        size_t length;
        bool for_iso;
        bool refused;
    };
    const Row rows[] = {
        {"the longest path the tool takes", longest, true, false},
        {"one byte more", longest + 1, true, true},
        {"one byte more, for a folder that is not mastered", longest + 1, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Removes the previous row's output so each row starts without a staging folder.
        fs::remove_all(f.dest);
        const std::string name = entry_of(row.length);
        auto r = f.extract({file_entry("docker-compose.yml", "services: {}\n"), file_entry(name, "x")}, {},
                           UnpackLimits{.for_iso = row.for_iso});
        if (!row.refused) {
            ASSERT_TRUE(r) << r.error();
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), fmt::format("Cannot unpack `{}...`: the ISO tool would be given it as a path of {} bytes "
                                         "below {}, longer than the {} bytes it takes",
                                         name.substr(0, 120), PATH_MAX, dest, PATH_MAX - 1));
        EXPECT_TRUE(tree_of(f.dest).empty()) << "something of the refused archive stayed";
    }
}

TEST(ExtractTarGz, PutsAnAbsoluteNameBelowTheFolder) {
    Fixture f;
    // An absolute name loses its root and lands below staging, here at staging followed by the
    // outside folder's path without its leading slash.
    auto r = f.extract({file_entry((f.outside / "abs.txt").string(), "abs")});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_text(f.dest / f.outside.relative_path() / "abs.txt"), "abs");
    EXPECT_TRUE(f.outside_names().empty());
}

// gzip -n leaves out the file name and timestamp from the header and replaces t with t.gz, which
// is read back.
std::string gzip_of(const std::string& text) {
    TempDir scratch("bd-gz");
    write_text(scratch / "t", text);
    auto gz = common::run_process({.argv = {"gzip", "-n", (scratch / "t").string()}});
    EXPECT_TRUE(gz && gz->status.success());
    return read_text(scratch / "t.gz");
}

TEST(ExtractTarGz, FailsOnAStreamThatIsNotAWholeGzippedTar) {
    // 200000 bytes of tar without gzip; the other two archives are gzipped, one holding a
    // 400000-byte entry.
    auto tar = test::archive_bytes({file_entry("a.txt", std::string(200000, 'a'))}, {.gzip = false});
    auto gz = test::archive_bytes({{.name = "big.bin", .size = 400000}});
    auto small = test::archive_bytes({file_entry("docker-compose.yml", "services: {}\n")});
    // Flips the lowest bit of the byte at `at` in a copy of the stream.
    auto flipped = [](std::string bytes, size_t at) {
        bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
        return bytes;
    };
    const char* kNoTrailer =
        "truncated gzip input: the stream ends inside its trailer, before the CRC-32 and length that check it";
    struct Row {
        const char* name;
        std::string bytes;
        const char* error;
    } rows[] = {
        {"empty", "", "The archive is empty (0 bytes)"},
        {"a tar without gzip", tar, "The archive is not a gzip stream"},
        {"gzip cut short", gz.substr(0, gz.size() / 2), "truncated gzip input"},
        {"gzip cut short within the first read", gz.substr(0, 200), "truncated gzip input"},
        {"gzip without its trailer", gz.substr(0, gz.size() - 8), kNoTrailer},
        {"gzip without the last bytes of its trailer", gz.substr(0, gz.size() - 3), kNoTrailer},
        {"a small gzip without its trailer", small.substr(0, small.size() - 8), kNoTrailer},
        // The reader's own filter unpacked these as if they were whole.
        {"a gzip trailer whose CRC-32 does not match", flipped(gz, gz.size() - 6),
         "damaged gzip input: incorrect data check"},
        {"a gzip trailer whose length does not match", flipped(gz, gz.size() - 1),
         "damaged gzip input: incorrect length check"},
        {"a gzip stream with a changed byte inside", flipped(gz, gz.size() / 2),
         "damaged gzip input: incorrect data check"},
        {"gzip of something else", gzip_of("plain text, not a tar archive\n"), "Unrecognized archive format"},
        // The reader would skip b.txt and carry on; the bundle would lack it without a word.
        {"a tar header whose checksum is damaged",
         test::archive_bytes({file_entry("docker-compose.yml", "services: {}\n"),
                              {.name = "b.txt", .content = "b", .damaged_header = true}, file_entry("c.txt", "c")}),
         "Damaged tar archive"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Fixture f;
        // The raw bytes go straight to the archive path; make_archive is not involved.
        write_text(f.archive, row.bytes);
        auto r = f.extract_file();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), row.error);
        // Even a stream that fails partway must leave no entries in staging.
        EXPECT_TRUE(tree_of(f.dest).empty()) << "something of the archive stayed";
    }
}

}  // namespace
}  // namespace baydock::pipeline
