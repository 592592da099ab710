/*
 * Tests refresh_sha256sums, which writes SHA256SUMS listing every regular file below a bundle
 * folder with its SHA-256, sorted by path bytes. Each accepted list is checked with the standard
 * sha256sum -c. Tests cover links inside the tree, names with odd characters, names that cannot
 * form one line, loops, links leading outside, special files and unreadable files. Every refusal
 * must leave the previous SHA256SUMS untouched. collect_sha256sums, the walk beneath it, is tested
 * for empty and failing cases, and sha256_file for its error texts.
 */
#include "bundle/checksums.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/process.hpp"
#include "common/sha256.hpp"
#include "support/test_support.hpp"

namespace baydock::bundle {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

// Expected digests come from common::Sha256 directly; value() takes for granted that hashing an
// in-memory string succeeds.
std::string digest_of(const std::string& bytes) {
    common::Sha256 hash;
    hash.update(bytes);
    return hash.hex_digest().value();
}

// The digest of empty content; the first test checks that the empty file's line carries it.
const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// `sha256sum -c` inside `dir`: the file must check out with the standard tool. Its
// standard input is a pipe that stays open, as a terminal's or a script's would: a line
// that made it read standard input would hang it (until the bound, then fail).
common::ProcessOutput sha256sum_check(const fs::path& dir) {
    // The FIFO lives in its own temporary folder, apart from the tree being checked.
    TempDir pipe_dir;
    const fs::path pipe = pipe_dir / "stdin";
    EXPECT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // The shell opens the FIFO read-write on descriptor 0, so the open does not wait for a writer
    // and reads never see end of file. "$1" is the folder and "$2" the FIFO, while "sh" fills $0.
    // --strict makes a malformed line fail the check instead of being skipped.
    auto out = common::run_process(common::ProcessOptions{
        .argv = {"sh", "-c", "exec 0<>\"$2\"; cd \"$1\" && exec timeout 60 sha256sum -c --strict SHA256SUMS", "sh",
                 dir.string(), pipe.string()}});
    EXPECT_TRUE(out) << out.error();
    // When the process could not run, an empty output is returned so callers can still read its
    // fields after the failure was recorded.
    return out ? *out : common::ProcessOutput{};
}

TEST(BundleChecksums, ListsEveryFileOfTheTreeSortedByPathBytesAndChecksWithSha256sum) {
    TempDir tmp;
    const fs::path dir = tmp.path();
    const std::string big(200000, 'x');  // several read chunks
    write_text(dir / "images.tar.gz", big);
    write_text(dir / "image-digests.tsv", "app:1\n");
    write_text(dir / "bundle-manifest.json", "{}\n");
    write_text(dir / "README", "read me\n");
    write_text(dir / ".hidden", "h");
    write_text(dir / "empty", "");
    write_text(dir / "a", "prefix");
    write_text(dir / "a-b", "dash");
    write_text(dir / "config/app.env", "X=1\n");
    write_text(dir / "config/deep/two.txt", "two");
    // The top-level SHA256SUMS is the list itself and is not listed. A nested one and a folder
    // named SHA256SUMS are ordinary content.
    write_text(dir / "SHA256SUMS", "stale\n");
    write_text(dir / "config/SHA256SUMS", "stale nested\n");
    write_text(dir / "nested/SHA256SUMS/inside", "a folder of that name is walked");
    write_text(dir / "target.txt", "target");
    // Links inside the tree are followed: a linked file is listed under its link name, and a
    // linked folder's files under the link's path.
    fs::create_symlink("target.txt", dir / "link-to-file");
    fs::create_symlink("config/deep", dir / "linked-folder");
    // An empty folder adds no line.
    fs::create_directories(dir / "empty-folder");

    auto refreshed = refresh_sha256sums(dir);
    ASSERT_TRUE(refreshed) << refreshed.error();

    // Sorted by bytes: ".hidden" (0x2E) comes before "README" (0x52), which comes before "a".
    // "config/SHA256SUMS" comes before "config/app.env" because 'S' < 'a'. "link-to-file" comes
    // before "linked-folder" because '-' (0x2D) < 'e'.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {".hidden", "h"},
        {"README", "read me\n"},
        {"a", "prefix"},
        {"a-b", "dash"},
        {"bundle-manifest.json", "{}\n"},
        {"config/SHA256SUMS", "stale nested\n"},  // the release's: only the top one is the list
        {"config/app.env", "X=1\n"},
        {"config/deep/two.txt", "two"},
        {"empty", ""},
        {"image-digests.tsv", "app:1\n"},
        {"images.tar.gz", big},
        {"link-to-file", "target"},
        {"linked-folder/two.txt", "two"},
        {"nested/SHA256SUMS/inside", "a folder of that name is walked"},
        {"target.txt", "target"},
    };
    std::string want;
    // Each line is digest, two spaces, path, line feed, the text-mode form sha256sum reads.
    for (const auto& [path, bytes] : expected) want += digest_of(bytes) + "  " + path + "\n";
    EXPECT_EQ(read_text(dir / "SHA256SUMS"), want);
    EXPECT_NE(want.find(kEmptyDigest + "  empty\n"), std::string::npos);

    auto check = sha256sum_check(dir);
    EXPECT_TRUE(check.status.success()) << check.stdout_bytes << check.stderr_bytes;
}

// Every name a release may hold either stands on a line that `sha256sum -c` checks as
// that very file, or is refused, named.
TEST(BundleChecksums, ListsOddNamesSoThatSha256sumChecksEachAndRefusesTheRest) {
    struct Row {
        const char* name;
        std::string file;
        std::optional<std::string> fault;  // after "Cannot list `{shown}` in {list}: "
        std::string shown = "";
    };
    // Rows with no fault must appear verbatim after the digest and check with sha256sum. The rest
    // are refused with the name shown escaped.
    const Row rows[] = {
        {"blanks before, after and inside", " lead", std::nullopt},
        {"a trailing blank", "trail ", std::nullopt},
        {"two blanks inside", "two  blanks", std::nullopt},
        {"a star where the mode would be", "*star", std::nullopt},
        {"a backslash", "a\\b", std::nullopt},
        {"a lone backslash", "\\", std::nullopt},
        {"names that look like options", "-n", std::nullopt},
        {"a double dash", "--", std::nullopt},
        {"a dash inside a folder", "sub/-", std::nullopt},
        {"a checksum file inside a folder", "sub/SHA256SUMS", std::nullopt},
        {"bidirectional and zero-width characters", "bidi\u202Eevil\u200B", std::nullopt},
        {"letters beyond ASCII", "\u00FC/\u00DF", std::nullopt},
        {"a dash, which is standard input to sha256sum", "-",
         "`sha256sum -c` reads standard input in place of a file named -", "-"},
        {"next line", "a\u0085b", "its name holds the control character \\u{85}", "a\\u{85}b"},
        {"the line separator", "a\u2028b", "its name holds the line separator \\u{2028}", "a\\u{2028}b"},
        {"the paragraph separator", "sub/\u2029", "its name holds the paragraph separator \\u{2029}", "sub/\\u{2029}"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir tmp;
        write_text(tmp / "ok.txt", "ok");
        // Each file holds its own name, so digest_of(row.file) is its expected digest.
        write_text(tmp / row.file, row.file);
        // A previous list that must survive any refusal unchanged.
        write_text(tmp / "SHA256SUMS", "previous\n");
        auto refreshed = refresh_sha256sums(tmp.path());
        if (row.fault) {
            ASSERT_FALSE(refreshed);
            EXPECT_EQ(refreshed.error(),
                      fmt::format("Cannot list `{}` in {}: {}", row.shown, (tmp / "SHA256SUMS").string(), *row.fault));
            EXPECT_EQ(read_text(tmp / "SHA256SUMS"), "previous\n");
            continue;
        }
        ASSERT_TRUE(refreshed) << refreshed.error();
        EXPECT_NE(read_text(tmp / "SHA256SUMS").find(digest_of(row.file) + "  " + row.file + "\n"), std::string::npos);
        auto check = sha256sum_check(tmp.path());
        EXPECT_TRUE(check.status.success()) << check.status.text() << check.stdout_bytes << check.stderr_bytes;
        // sha256sum can succeed overall only if no line failed; FAILED in its output would show a
        // file checked as the wrong content.
        EXPECT_EQ(check.stdout_bytes.find("FAILED"), std::string::npos) << check.stdout_bytes;
    }
}

TEST(BundleChecksums, AFolderHoldingOnlyAStaleChecksumFileGetsAnEmptyOne) {
    TempDir tmp;
    write_text(tmp / "SHA256SUMS", "0000  gone\n");
    ASSERT_TRUE(refresh_sha256sums(tmp.path()));
    // The stale list is itself excluded, so a folder with nothing else gets an empty file.
    EXPECT_EQ(read_text(tmp / "SHA256SUMS"), "");
}

TEST(BundleChecksums, TheFileDoesNotDependOnTheOrderTheSystemListsEntries) {
    TempDir tmp;
    std::vector<std::string> names;
    // 7919 mod 101 is 41, and 101 is prime, so i*41 mod 101 gives 40 distinct names in scrambled
    // order: i=1 gives file41, i=2 file82, i=3 file22.
    for (int i = 0; i < 40; ++i) names.push_back("file" + std::to_string(i * 7919 % 101));
    // The same tree created in opposite orders (on file systems that list entries in
    // creation order, the two folders list them differently): the files must match.
    for (auto it = names.begin(); it != names.end(); ++it) write_text(tmp / "one" / *it, *it);
    for (auto it = names.rbegin(); it != names.rend(); ++it) write_text(tmp / "two" / *it, *it);

    std::vector<ChecksumEntry> one, two;
    // The root and the starting folder are the same, so paths are the bare names.
    ASSERT_TRUE(collect_sha256sums(tmp / "one", tmp / "one", one));
    ASSERT_TRUE(collect_sha256sums(tmp / "two", tmp / "two", two));
    // Each name is collected exactly once.
    ASSERT_EQ(one.size(), names.size());

    ASSERT_TRUE(refresh_sha256sums(tmp / "one"));
    ASSERT_TRUE(refresh_sha256sums(tmp / "two"));
    const std::string first = read_text(tmp / "one" / "SHA256SUMS");
    EXPECT_EQ(first, read_text(tmp / "two" / "SHA256SUMS"));
    // A second refresh reproduces the first byte for byte, since the list just written is not
    // listed.
    ASSERT_TRUE(refresh_sha256sums(tmp / "one"));
    EXPECT_EQ(read_text(tmp / "one" / "SHA256SUMS"), first);
}

TEST(BundleChecksums, RefusesANameItCannotWriteAsOneLine) {
    // A line feed would forge a line that `sha256sum -c` follows to a host file (or to
    // /dev/zero, for ever); a carriage return or a replaced byte would leave a line that
    // never checks.
    const std::string digest = digest_of("x");
    struct Row {
        const char* name;
        std::string file;
        std::string error;  // after "Cannot list `"
    } rows[] = {
        {"a line feed", "f\n" + digest + "  /etc/hostname",
         "f\\n" + digest + "  /etc/hostname` in {}: its name holds the control character \\n"},
        {"a trailing carriage return", "sub/notes\r", "sub/notes\\r` in {}: its name holds the control character \\r"},
        {"an escape sequence", "\x1b[2J", "\\x1b[2J` in {}: its name holds the control character \\x1b"},
        {"bytes that are not UTF-8", "caf\xe9.txt", "caf\\xe9.txt` in {}: its name is not valid UTF-8"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir tmp;
        write_text(tmp / "ok.txt", "ok");
        write_text(tmp / row.file, "x");
        write_text(tmp / "SHA256SUMS", "previous\n");
        auto refreshed = refresh_sha256sums(tmp.path());
        ASSERT_FALSE(refreshed);
        EXPECT_EQ(refreshed.error(),
                  "Cannot list `" + fmt::format(fmt::runtime(row.error), (tmp / "SHA256SUMS").string()));
        EXPECT_EQ(read_text(tmp / "SHA256SUMS"), "previous\n");
    }
}

TEST(BundleChecksums, AFailedWalkLeavesThePreviousFileUntouched) {
    struct Row {
        std::string name;
        std::function<void(const fs::path&)> spoil;
        std::function<std::string(const fs::path&)> error;
    };
    const std::vector<Row> rows = {
        {"dangling link deep in the tree",
         [](const fs::path& dir) { fs::create_symlink("missing", dir / "sub" / "dangling"); },
         [](const fs::path& dir) {
             // A file that cannot be read is named relative to the folder. The other errors name
             // full paths.
             return "Cannot read `sub/dangling` in " + dir.string() + ": No such file or directory (os error 2)";
         }},
        {"link back to the bundle folder",
         [](const fs::path& dir) { fs::create_symlink("..", dir / "sub" / "loop"); },
         [](const fs::path& dir) { return "Folder loop: " + (dir / "sub" / "loop").string() + " leads back to " + dir.string(); }},
        {"two links to their own folder",
         [](const fs::path& dir) {
             fs::create_symlink(".", dir / "sub" / "l1");
             fs::create_symlink(".", dir / "sub" / "l2");
         },
         [](const fs::path& dir) { return std::string("Folder loop: ") + dir.string() + "/sub/l"; }},
        // Followed, these would read for ever or list the host's files as the bundle's.
        {"a link to an endless device", [](const fs::path& dir) { fs::create_symlink("/dev/zero", dir / "sub" / "zero"); },
         [](const fs::path& dir) {
             return (dir / "sub" / "zero").string() + " leads outside " + dir.string() + " through a symbolic link";
         }},
        {"a link to a host folder", [](const fs::path& dir) { fs::create_symlink("/etc", dir / "somedir"); },
         [](const fs::path& dir) {
             return (dir / "somedir").string() + " leads outside " + dir.string() + " through a symbolic link";
         }},
        {"a relative link that climbs out", [](const fs::path& dir) { fs::create_symlink("../../x", dir / "sub" / "up"); },
         [](const fs::path& dir) {
             return (dir / "sub" / "up").string() + " leads outside " + dir.string() + " through a symbolic link";
         }},
        {"a FIFO", [](const fs::path& dir) { ASSERT_EQ(::mkfifo((dir / "sub" / "pipe").c_str(), 0644), 0); },
         [](const fs::path& dir) { return (dir / "sub" / "pipe").string() + " is a FIFO, not a regular file"; }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir tmp;
        const fs::path dir = tmp.path();
        write_text(dir / "sub" / "file", "f");
        write_text(dir / "SHA256SUMS", "previous\n");
        row.spoil(dir);

        // Each spoiled tree must fail within five seconds, so no row reads for ever or waits on a
        // device or pipe.
        auto start = std::chrono::steady_clock::now();
        auto refreshed = refresh_sha256sums(dir);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        ASSERT_FALSE(refreshed);
        // The two-link case may meet either link first.
        EXPECT_TRUE(refreshed.error().starts_with(row.error(dir))) << refreshed.error();
        EXPECT_EQ(read_text(dir / "SHA256SUMS"), "previous\n");
    }
}

TEST(BundleChecksums, AFileItsReaderMayNotOpenIsNamed) {
    // As a user who is not root, a file that is someone else's and theirs alone.
    TempDir tmp;
    const fs::path dir = tmp / "bundle";
    write_text(dir / "docs" / "readme.txt", "r");
    write_text(dir / "docs" / "secret.txt", "s");
    write_text(dir / "SHA256SUMS", "previous\n");
    // The tree goes to an unprivileged user. Its parent is opened up so that user can reach it,
    // and the secret file loses every permission.
    test::give_to_unprivileged_user(dir);
    fs::permissions(tmp.path(), fs::perms(0755));
    fs::permissions(dir / "docs" / "secret.txt", fs::perms(0));
    if (::geteuid() == 0) {
        // When run as root, the secret file is handed to root so it belongs to someone other than
        // the reading user.
        ASSERT_EQ(::lchown((dir / "docs" / "secret.txt").c_str(), 0, 0), 0);
    }

    // The walk runs as that user, so the permission check really applies.
    auto refreshed = test::as_unprivileged_user([&] { return refresh_sha256sums(dir); });
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error(), "Cannot read `docs/secret.txt` in " + dir.string() + ": Permission denied (os error 13)");
    EXPECT_EQ(read_text(dir / "SHA256SUMS"), "previous\n");
}

TEST(BundleChecksums, ADeepTreeIsListedWithAFewDescriptorsWhateverItsDepth) {
    TempDir tmp;
    constexpr size_t kDepth = 3000;  // deeper than a path can name
    test::make_deep_tree(tmp / "bundle", kDepth, "d", "leaf.txt", "deep");
    std::string relative;
    // 3000 levels of "d/" plus "leaf.txt" make a 6008-character relative path.
    for (size_t i = 0; i < kDepth; ++i) relative += "d/";
    relative += "leaf.txt";
    Result<void> refreshed;
    {
        // With only 12 descriptors allowed, a walk that kept one open per level would fail long
        // before reaching the leaf.
        test::ScopedDescriptorLimit limit(12);
        refreshed = refresh_sha256sums(tmp / "bundle");
    }
    ASSERT_TRUE(refreshed) << refreshed.error();
    EXPECT_EQ(read_text(tmp / "bundle" / "SHA256SUMS"), digest_of("deep") + "  " + relative + "\n");
    // The deep tree is removed with common::remove_tree, and the test asserts that this succeeds.
    ASSERT_TRUE(common::remove_tree(tmp / "bundle"));
}

TEST(BundleChecksums, AFolderThatDoesNotExistWalksNothingThenCannotCreateTheFile) {
    TempDir tmp;
    std::vector<ChecksumEntry> entries;
    // Walking a missing folder is no error and collects nothing.
    EXPECT_TRUE(collect_sha256sums(tmp / "absent", tmp / "absent", entries));
    EXPECT_TRUE(entries.empty());

    auto refreshed = refresh_sha256sums(tmp / "absent");
    ASSERT_FALSE(refreshed);
    // Creating the list then fails, and the error is the bare system text.
    EXPECT_EQ(refreshed.error(), "No such file or directory (os error 2)");
}

TEST(BundleChecksums, CollectingKeepsEntriesAppendedBeforeAFailure) {
    TempDir tmp;
    write_text(tmp / "only", "x");
    std::vector<ChecksumEntry> entries{{"earlier", kEmptyDigest}};
    // The start folder is not below the root, so the walk fails with "prefix not found". The entry
    // appended before stays, and nothing is added.
    auto collected = collect_sha256sums(tmp / "elsewhere", tmp.path(), entries);
    ASSERT_FALSE(collected);
    EXPECT_EQ(collected.error(), "prefix not found");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].path, "earlier");

    // A sub-folder walked on its own is listed relative to the root it is given.
    write_text(tmp / "sub" / "inner", "i");
    entries.clear();
    // The root is tmp and the walk starts at tmp/sub, so paths are relative to the root:
    // "sub/inner".
    ASSERT_TRUE(collect_sha256sums(tmp.path(), tmp / "sub", entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].path, "sub/inner");
    EXPECT_EQ(entries[0].digest, digest_of("i"));
}

TEST(BundleChecksums, Sha256FileReportsTheSystemErrorAlone) {
    TempDir tmp;
    // sha256_file reports the bare system error, with no path, for a missing file or a folder.
    auto missing = sha256_file(tmp / "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    auto folder = sha256_file(tmp.path());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "Is a directory (os error 21)");

    write_text(tmp / "abc", "abc");
    // The expected digest of the three bytes "abc".
    EXPECT_EQ(sha256_file(tmp / "abc").value(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace baydock::bundle
