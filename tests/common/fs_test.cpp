#include "common/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "common/archive_reader.hpp"
#include "common/beneath_cursor.hpp"
#include "support/test_support.hpp"

namespace baydock::common {
namespace {

mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(Fs, NewFilesAndFoldersGetTheDefaultModesLessTheUmask) {
    test::TempDir dir;
    mode_t old = ::umask(027);
    ASSERT_TRUE(write_file(dir / "f", "x"));
    ASSERT_TRUE(common::create_directories(dir / "a" / "b"));
    auto script = OutputFile::create_executable(dir / "s.sh");
    ::umask(old);
    ASSERT_TRUE(script);
    EXPECT_EQ(mode_of(dir / "f"), 0640u);
    EXPECT_EQ(mode_of(dir / "a" / "b"), 0750u);
    EXPECT_EQ(mode_of(dir / "s.sh"), 0750u);
}

TEST(Fs, APlantedSymbolicLinkIsReplacedNotFollowed) {
    test::TempDir dir;
    test::write_text(dir / "outside", "keep");
    std::filesystem::create_symlink(dir / "outside", dir / "target");
    ASSERT_TRUE(write_file(dir / "target", "new"));
    EXPECT_EQ(test::read_text(dir / "outside"), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "target"));
    EXPECT_EQ(test::read_text(dir / "target"), "new");

    // A dangling link is no different.
    std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
    auto out = OutputFile::create(dir / "dangling");
    ASSERT_TRUE(out) << out.error();
    ASSERT_TRUE(out->write_all("x"));
    ASSERT_TRUE(out->close());
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
}

TEST(Fs, AFileWithASecondNameIsReplacedNotRewritten) {
    test::TempDir dir;
    test::write_text(dir / "docker-compose.yml", "services: {}\n");
    std::filesystem::create_hard_link(dir / "docker-compose.yml", dir / "bundle-profiles");
    ASSERT_TRUE(write_file(dir / "bundle-profiles", "all"));
    EXPECT_EQ(test::read_text(dir / "docker-compose.yml"), "services: {}\n");
    EXPECT_EQ(test::read_text(dir / "bundle-profiles"), "all");
    EXPECT_EQ(std::filesystem::hard_link_count(dir / "docker-compose.yml"), 1u);
}

TEST(Fs, ExistingFilesAreTruncated) {
    test::TempDir dir;
    test::write_text(dir / "f", "a much longer old content");
    ASSERT_TRUE(write_file(dir / "f", "short"));
    EXPECT_EQ(test::read_text(dir / "f"), "short");
}

TEST(Fs, ErrorsAreTheOperatingSystemsText) {
    test::TempDir dir;
    EXPECT_EQ(read_file(dir / "missing").error(), "No such file or directory (os error 2)");
    EXPECT_EQ(write_file(dir / "no" / "f", "x").error(), "No such file or directory (os error 2)");
    ASSERT_TRUE(common::create_directories(dir / "d"));
    EXPECT_EQ(read_file(dir / "d").error(), "Is a directory (os error 21)");
    test::write_text(dir / "plain", "x");
    EXPECT_EQ(common::create_directories(dir / "plain" / "sub").error(), "Not a directory (os error 20)");
}

TEST(Fs, ReadingAPrefixStopsAtTheLimitEvenOnAnEndlessSource) {
    auto zeros = read_file_prefix("/dev/zero", 1000);
    ASSERT_TRUE(zeros);
    EXPECT_EQ(zeros->size(), 1000u);
    test::TempDir dir;
    test::write_text(dir / "f", "abc");
    EXPECT_EQ(read_file_prefix(dir / "f", 10).value(), "abc");
}

TEST(Fs, RemovingATreeNeverFollowsLinks) {
    test::TempDir dir;
    test::write_text(dir / "outside" / "precious", "x");
    test::write_text(dir / "tree" / "sub" / "f", "y");
    std::filesystem::create_directory_symlink(dir / "outside", dir / "tree" / "link");
    ASSERT_TRUE(remove_tree(dir / "tree"));
    EXPECT_FALSE(std::filesystem::exists(dir / "tree"));
    EXPECT_EQ(test::read_text(dir / "outside" / "precious"), "x");
    EXPECT_TRUE(exists_following_links(dir / "outside"));
    std::filesystem::create_symlink(dir / "gone", dir / "dangling");
    EXPECT_FALSE(exists_following_links(dir / "dangling"));
}

TEST(Fs, RemovingATreeOpensUpFoldersItsOwnerMayNotEmpty) {
    // An unpacked archive's 0555 folder, and folders its owner may not even list or
    // search: removal must not lock out whoever made them, neither below the folder
    // removed nor in that folder itself.
    test::TempDir dir;
    const auto home = dir / "home";  // the owner's, as the folder above a build's output is
    const auto tree = home / "tree";
    test::write_text(tree / "ro" / "deeper" / "f", "x");
    test::write_text(tree / "ro" / "g", "y");
    test::write_text(tree / "shut" / "h", "z");
    test::write_text(tree / "top" / "i", "w");
    namespace fs = std::filesystem;
    fs::permissions(tree / "ro" / "deeper", fs::perms(0555));
    fs::permissions(tree / "ro", fs::perms(0555));
    fs::permissions(tree / "shut", fs::perms(0));
    fs::permissions(tree / "top" / "i", fs::perms(0));
    fs::permissions(tree / "top", fs::perms(0500));

    test::give_to_unprivileged_user(home);
    fs::permissions(dir.path(), fs::perms(0755));
    auto removed = test::as_unprivileged_user([&]() -> Result<void> {
        if (auto top = remove_tree(tree / "top"); !top) return fail("top: " + top.error());
        return remove_tree(tree);
    });
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_FALSE(fs::exists(tree));
}

TEST(BeneathFolder, ReadsOnlyWhatLiesInsideTheFolder) {
    struct Row {
        const char* name;
        std::function<void(const std::filesystem::path& dir)> make;  // `target` below the folder
        const char* result;  // "ok:<content>" or the error, "{dir}" standing for the folder
    };
    const Row rows[] = {
        {"a plain file", [](const auto& d) { test::write_text(d / "target", "plain"); }, "ok:plain"},
        {"a link to a file inside",
         [](const auto& d) {
             test::write_text(d / "a" / "real", "in");
             std::filesystem::create_symlink("a/real", d / "target");
         },
         "ok:in"},
        {"a link that climbs out and back in",
         [](const auto& d) {
             test::write_text(d / "a" / "real", "back");
             std::filesystem::create_symlink("a/../a/./real", d / "target");
         },
         "ok:back"},
        {"a chain of links inside",
         [](const auto& d) {
             test::write_text(d / "a" / "b" / "real", "chain");
             std::filesystem::create_directory_symlink("a/b", d / "ab");
             std::filesystem::create_symlink("ab/real", d / "target");
         },
         "ok:chain"},
        // Each link is harmless alone; together they climb out, which is judged where the
        // walk really stands, not by the names.
        {"a linked folder, then up",
         [](const auto& d) {
             test::write_text(d / "x", "top");
             std::filesystem::create_directory_symlink(".", d / "self");
             std::filesystem::create_symlink("self/../x", d / "target");
         },
         "{dir}/target leads outside {dir} through a symbolic link"},
        {"an absolute link", [](const auto& d) { std::filesystem::create_symlink("/etc/hostname", d / "target"); },
         "{dir}/target leads outside {dir} through a symbolic link"},
        {"a relative link out", [](const auto& d) { std::filesystem::create_symlink("../x", d / "target"); },
         "{dir}/target leads outside {dir} through a symbolic link"},
        {"a link to an endless device", [](const auto& d) { std::filesystem::create_symlink("/dev/zero", d / "target"); },
         "{dir}/target leads outside {dir} through a symbolic link"},
        {"a FIFO nobody writes", [](const auto& d) { ASSERT_EQ(::mkfifo((d / "target").c_str(), 0644), 0); },
         "{dir}/target is a FIFO, not a regular file"},
        {"a folder", [](const auto& d) { std::filesystem::create_directories(d / "target"); },
         "Is a directory (os error 21)"},
        {"a dangling link", [](const auto& d) { std::filesystem::create_symlink("gone", d / "target"); },
         "No such file or directory (os error 2)"},
        {"a loop of links",
         [](const auto& d) {
             std::filesystem::create_symlink("l2", d / "target");
             std::filesystem::create_symlink("target", d / "l2");
         },
         "Too many levels of symbolic links (os error 40)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir tmp;
        const auto dir = tmp / "bundle";
        std::filesystem::create_directories(dir);
        test::write_text(tmp / "x", "outside");
        row.make(dir);
        auto text = read_file_beneath(dir, "target");
        const std::string got = text ? "ok:" + *text : text.error();
        EXPECT_EQ(got, fmt::format(fmt::runtime(row.result), fmt::arg("dir", dir.string())));
    }
}

TEST(BeneathFolder, ReadsTextOnlyWhenItIsUtf8) {
    test::TempDir tmp;
    test::write_text(tmp / "ok", "caf\xc3\xa9");
    test::write_text(tmp / "bad", "\xff\xfe");
    EXPECT_EQ(read_text_beneath(tmp.path(), "ok").value(), "caf\xc3\xa9");
    EXPECT_EQ(read_text_beneath(tmp.path(), "bad").error(), "stream did not contain valid UTF-8");
}

TEST(BeneathFolder, DeepTreesAreReadWalkedAndRemovedWithAFewDescriptorsWhateverTheirDepth) {
    test::TempDir tmp;
    const auto dir = tmp / "deep";
    constexpr size_t kDepth = 3000;  // 6000 bytes of path: deeper than a path can name
    test::make_deep_tree(dir, kDepth, "a", "leaf", "bottom");
    std::string relative;
    for (size_t i = 0; i < kDepth; ++i) relative += "a/";
    relative += "leaf";
    {
        // A descriptor per level would run out thousands of levels before the bottom.
        test::ScopedDescriptorLimit limit(8);
        auto text = read_file_beneath(dir, relative);
        ASSERT_TRUE(text) << text.error();
        EXPECT_EQ(*text, "bottom");

        UniqueFd root(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        size_t entries = 0;
        std::string deepest;
        auto walked = visit_tree(root.get(), [&](int, std::string_view below, const struct stat&) -> Result<void> {
            ++entries;
            deepest = below;
            return {};
        });
        ASSERT_TRUE(walked) << walked.error();
        EXPECT_EQ(entries, kDepth + 1);
        EXPECT_EQ(deepest, relative);
        root.reset();

        auto removed = remove_tree(dir);
        ASSERT_TRUE(removed) << removed.error();
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir)));
}

TEST(ArchiveReader, AnErrorWithoutATextIsStillAText) {
    // A reader that has failed at nothing gives no text; it must not become a null string.
    auto reader = new_archive_reader();
    ASSERT_TRUE(reader);
    EXPECT_EQ(archive_error_text(reader.get()), "unknown error");
    EXPECT_EQ(archive_error_text(nullptr), "unknown error");
}

}  // namespace
}  // namespace baydock::common
