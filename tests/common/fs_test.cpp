#include "common/fs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace baydock::common
