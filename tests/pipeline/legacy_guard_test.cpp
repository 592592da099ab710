/*
 * Tests the legacy image guard in two parts. The first is the shared expression that spots a
 * reference to the legacy media image. The second is check_legacy_images, which reads the staged
 * compose file and image list. When either file names the image, it returns the abort error and
 * deletes the staging folder; otherwise it leaves every file in place. The Staging fixture builds
 * a temporary folder holding an archive and a config file, and collects progress events in a
 * vector. Each test plants the files it needs and calls check(). The tests also pin how read
 * failures, links out of the folder, oversized files and FIFOs are reported.
 */
#include "pipeline/legacy_guard.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/test_support.hpp"

namespace baydock::pipeline {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_text;

// The exact error every aborting check must return. Tests compare it whole, so a change to the
// guard's wording must be made here too.
constexpr const char* kAbort = "Legacy image orvane/ov-media detected. Download aborted.";

// First in the file on purpose: these threads are the first to reach the expression, so
// its lazy compilation races here. How often it compiles cannot be seen from outside;
// that every thread gets the right answer can.
TEST(LegacyMediaImageRe, AnswersEveryThreadRightWhenManyReachItFirstTogether) {
    // Every thread spins until go is set. All sixteen therefore call is_match as close together as
    // possible, and the expression's first use happens under contention.
    std::atomic<bool> go{false};
    std::atomic<int> right{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            // Even-numbered threads search a reference that ends right after the name and expect a
            // match. Odd ones search a longer name and expect none. A result wrongly shared
            // between threads would therefore show as a wrong answer on some of them.
            bool legacy = i % 2 == 0;
            auto m = kLegacyMediaImageRe.is_match(legacy ? "image: orvane/ov-media:1" : "image: orvane/ov-mediax");
            // A thread counts as right only when is_match returned a value and that value equals
            // the expected answer. An error result counts as wrong.
            if (m && *m == legacy) ++right;
        });
    }
    go = true;
    for (auto& t : threads) t.join();
    // Eight expected matches plus eight expected misses, all answered correctly, give 16.
    EXPECT_EQ(right.load(), 16);
}

TEST(LegacyMediaImageRe, MatchesTheNameOnlyWhereAReferenceOfItEnds) {
    // The rows fix the rule for where a reference of the name ends. It may end at the end of the
    // text, a colon, @, any white space (Unicode spaces and line breaks included) or a quote. It
    // does not end at a name character, slash, dot or zero-width character, and a different letter
    // case never matches. A miss on one line must not stop a match on a later line.
    struct Row {
        const char* name;
        const char* text;
        bool matches;
    } rows[] = {
        {"a tag", "    image: orvane/ov-media:2.3.1\n", true},
        {"a digest", "orvane/ov-media@sha256:0123abcd\tsha256:0123abcd\n", true},
        {"a registry host in front", "image: registry.example:5000/orvane/ov-media:1", true},
        {"the very end of the text", "image: orvane/ov-media", true},
        {"a line break", "image: orvane/ov-media\nnext: 1\n", true},
        {"a carriage return", "image: orvane/ov-media\r\n", true},
        {"a tab", "orvane/ov-media\tsha256:00\n", true},
        {"a double quote", "image: \"orvane/ov-media\"\n", true},
        {"a single quote", "image: 'orvane/ov-media'\n", true},
        {"a blank", "orvane/ov-media is retired", true},
        {"a no-break space", "orvane/ov-media\u00a0", true},
        {"an ideographic space", "orvane/ov-media\u3000x", true},
        {"a line separator", "orvane/ov-media\u2028x", true},
        {"a next-line control", "orvane/ov-media\u0085x", true},
        {"a later line after a miss", "orvane/ov-media-x:1\norvane/ov-media:2\n", true},
        {"a hyphen and letters", "image: orvane/ov-media-server:1\n", false},
        {"a letter", "image: orvane/ov-mediax:1\n", false},
        {"a digit", "image: orvane/ov-media2:1\n", false},
        {"a slash", "image: orvane/ov-media/sub:1\n", false},
        {"a dot", "image: orvane/ov-media.old:1\n", false},
        {"upper case", "image: ORVANE/OV-MEDIA:1\n", false},
        {"a zero-width space (not white space)", "orvane/ov-media\u200b", false},
        {"a Mongolian vowel separator (not white space)", "orvane/ov-media\u180e", false},
        {"the name cut short", "image: orvane/ov-medi", false},
        {"empty", "", false},
    };
    for (const auto& row : rows) {
        // Tags every failure inside the loop with the row's name, so one failing row is
        // identifiable among the others.
        SCOPED_TRACE(row.name);
        auto m = kLegacyMediaImageRe.is_match(row.text);
        // ASSERT rather than EXPECT: dereferencing an error result would be meaningless. The error
        // text is printed instead.
        ASSERT_TRUE(m) << m.error();
        EXPECT_EQ(*m, row.matches);
    }
}

// Members are initialised in declaration order, so dir exists before staging and archive are
// derived from it. The archive and config file are written before any check, so a test can see
// afterwards whether they survived.
struct Staging {
    TempDir dir{"bd-lg"};
    fs::path staging = dir / "staging";
    fs::path archive = staging / "orvane-bundle-1.0.0.tar.gz";
    std::vector<common::ProgressEvent> events;
    // The sink captures this and appends to events, so events must be read on the same Staging
    // object that made the call.
    common::ProgressSink sink = common::make_progress_sink([this](common::ProgressEvent e) { events.push_back(e); });

    Staging() {
        fs::create_directories(staging / "config");
        write_text(archive, "archive bytes");
        write_text(staging / "config" / "app.env", "A=1\n");
    }
    // 4242 is the length passed in as the archive's size. The last test shows it is echoed in the
    // progress event, not measured from the file.
    Result<void> check() { return check_legacy_images(staging, archive, 4242, sink); }
};

TEST(CheckLegacyImages, RemovesTheStagingFolderWhenEitherFileNamesTheImage) {
    struct Row {
        const char* name;
        const char* compose;  // null: no file
        const char* digests;
    } rows[] = {
        {"compose file with a tag", "services:\n  media:\n    image: orvane/ov-media:1.2\n", "a/b:1\tsha256:00\n"},
        {"image list with a digest", "services: {}\n", "orvane/ov-media@sha256:ab\tsha256:ab\n"},
        {"image list alone, no compose file", nullptr, "docker.io/orvane/ov-media"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh Staging per row, because a matching row deletes the whole staging folder.
        Staging s;
        TempDir outside("bd-lgo");
        write_text(outside / "keep.txt", "keep");
        // The staging folder holds a link to an outside folder with a file in it. Deleting the
        // staging folder must remove the link itself and leave what it leads to.
        fs::create_directory_symlink(outside.path(), s.staging / "link-out");
        if (row.compose) write_text(s.staging / "docker-compose.yml", row.compose);
        // The third row's list has a registry host in front and nothing after the name, which
        // still counts as a match.
        if (row.digests) write_text(s.staging / "image-digests.tsv", row.digests);

        auto r = s.check();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), kAbort);
        // symlink_status is used, so even a dangling link left at the staging path would count as
        // still existing.
        EXPECT_FALSE(fs::exists(fs::symlink_status(s.staging)));
        EXPECT_EQ(test::read_text(outside / "keep.txt"), "keep") << "removal followed a link";
    }
}

TEST(CheckLegacyImages, PassesAndKeepsEverythingWhenNoFileNamesTheImage) {
    struct Row {
        const char* name;
        const char* compose;
        const char* digests;
    } rows[] = {
        {"neither file", nullptr, nullptr},
        {"only longer names", "image: orvane/ov-media-next:1\n", "orvane/ov-media2:1\tsha256:00\n"},
        {"image list alone, clean", nullptr, "a/b:1\tsha256:00\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Staging s;
        // Only the files a row names are planted. An absent file counts as clean, not as an error.
        if (row.compose) write_text(s.staging / "docker-compose.yml", row.compose);
        if (row.digests) write_text(s.staging / "image-digests.tsv", row.digests);
        auto r = s.check();
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(fs::exists(s.archive)) << "the archive is the caller's to remove";
        // A passing check must leave the unpacked release untouched as well as the archive.
        EXPECT_TRUE(fs::exists(s.staging / "config" / "app.env"));
    }
}

TEST(CheckLegacyImages, EndsWithTheReadFailureAndRemovesNothing) {
    struct Row {
        const char* name;
        std::function<void(const fs::path&)> plant;
        std::string error;  // "{staging}" stands for the folder
    } rows[] = {
        {"compose file not UTF-8", [](const fs::path& d) { write_text(d / "docker-compose.yml", "image: caf\xe9\n"); },
         "stream did not contain valid UTF-8"},
        {"a folder in the image list's place",
         [](const fs::path& d) { fs::create_directory(d / "image-digests.tsv"); }, "Is a directory (os error 21)"},
        // Read through, these would never end, or judge a file that is not the release's.
        {"a compose file linked to an endless device",
         [](const fs::path& d) { fs::create_symlink("/dev/zero", d / "docker-compose.yml"); },
         "{staging}/docker-compose.yml leads outside {staging} through a symbolic link"},
        {"an image list linked out of the folder by a relative path",
         [](const fs::path& d) {
             // The host file sits one level above the staging folder, so the relative target
             // ../host-file resolves outside it.
             write_text(d.parent_path() / "host-file", "orvane/app:1\n");
             fs::create_symlink("../host-file", d / "image-digests.tsv");
         },
         "{staging}/image-digests.tsv leads outside {staging} through a symbolic link"},
        // A few hundred bytes of archive unpack into it; read whole, it would take the memory.
        {"a sparse compose file of six gibibytes",
         [](const fs::path& d) {
             write_text(d / "docker-compose.yml", "");
             // resize_file extends the file without writing it, so it is sparse and costs almost
             // no disk while reporting its full size. 6 << 30 is 6442450944, the figure the error
             // must quote against the 16777216-byte (16 MiB) limit.
             fs::resize_file(d / "docker-compose.yml", uint64_t{6} << 30);
         },
         "{staging}/docker-compose.yml is 6442450944 bytes, larger than the 16777216 bytes a bundle file may have"},
        {"an image list that is a FIFO nobody writes",
         [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "image-digests.tsv").c_str(), 0644), 0); },
         "{staging}/image-digests.tsv is a FIFO, not a regular file"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Staging s;
        row.plant(s.staging);
        auto r = s.check();
        ASSERT_FALSE(r);
        // fmt::runtime is needed because the row's text is not a compile-time format string. The
        // named argument puts the real staging path where {staging} stands.
        EXPECT_EQ(r.error(), fmt::format(fmt::runtime(row.error), fmt::arg("staging", s.staging.string())));
        // A read failure must not count as a match: the archive and the unpacked files both stay.
        EXPECT_TRUE(fs::exists(s.archive));
        EXPECT_TRUE(fs::exists(s.staging / "config" / "app.env"));
    }
}

TEST(CheckLegacyImages, DoesNotReadTheImageListWhenTheComposeFileMatches) {
    Staging s;
    write_text(s.staging / "docker-compose.yml", "image: orvane/ov-media:1\n");
    // Reading this list would fail, as the earlier row shows. Getting the abort error instead
    // proves two things: the compose file is read first, and a match there stops before the list
    // is opened.
    fs::create_directory(s.staging / "image-digests.tsv");  // unreadable as a file
    auto r = s.check();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kAbort);
}

TEST(CheckLegacyImages, FollowsALinkThatStaysInsideTheFolderToRead) {
    Staging s;
    write_text(s.staging / "config" / "compose.yml", "image: orvane/ov-media:1\n");
    // The target goes down into config, back up and down again, yet never leaves the folder. The
    // guard must resolve the link rather than refuse every .. in it.
    fs::create_symlink("config/../config/compose.yml", s.staging / "docker-compose.yml");
    fs::create_symlink("nowhere", s.staging / "image-digests.tsv");  // dangling: skipped
    auto r = s.check();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kAbort);
    // A link that stays inside is read through to its target, so its match deletes the folder like
    // a plain file would.
    EXPECT_FALSE(fs::exists(fs::symlink_status(s.staging)));
}

TEST(CheckLegacyImages, EmitsOneCheckingEventWithTheAnnouncedLength) {
    Staging s;
    ASSERT_TRUE(s.check());
    // Exactly one event is sent, whether or not anything matches.
    ASSERT_EQ(s.events.size(), 1u);
    const auto& e = s.events[0];
    EXPECT_EQ(e.status, "checking_legacy");
    EXPECT_EQ(e.message, "Checking for legacy image patterns...");
    // The checking event reports the transfer as complete: 100 %, no speed and no remaining time.
    EXPECT_EQ(e.percentage, 100.0);
    EXPECT_EQ(e.speed_mb, 0.0);
    EXPECT_EQ(e.eta_secs, 0u);
    // Both byte figures are the length passed to the check (4242), not the archive file's real
    // size.
    EXPECT_EQ(e.bytes_downloaded, 4242u);
    EXPECT_EQ(e.total_bytes, 4242u);
    // Passing a null sink and a zero length is accepted; the result alone shows the check still
    // runs and passes.
    EXPECT_TRUE(check_legacy_images(s.staging, s.archive, 0, nullptr)) << "no sink: same result";
}

}  // namespace
}  // namespace baydock::pipeline
