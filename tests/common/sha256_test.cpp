/*
 * Checks the incremental hasher and the file-hashing helper against fixed digests: input split
 * across updates, reuse after a digest, a file bigger than one read buffer, and a missing path.
 */
#include "common/sha256.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace baydock::common {
namespace {

TEST(Sha256, MatchesKnownDigestsWhateverTheSplit) {
    Sha256 empty;
    EXPECT_EQ(empty.hex_digest(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    Sha256 hash;
    // Two updates must give the same digest as the whole input in one piece.
    hash.update("ab");
    hash.update("c");
    EXPECT_EQ(hash.hex_digest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The object starts over after a digest.
    hash.update("abc");
    EXPECT_EQ(hash.hex_digest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, HashesAFileLargerThanItsBuffer) {
    test::TempDir dir;
    // This is several mebibytes plus an odd 17 bytes, so one buffer cannot hold it and the last
    // read is a short one.
    std::string content(3 * 1024 * 1024 + 17, 'x');
    test::write_text(dir / "f", content);
    Sha256 whole;
    whole.update(content);
    auto digest = sha256_of_file(dir / "f");
    ASSERT_TRUE(digest) << digest.error();
    EXPECT_EQ(*digest, whole.hex_digest());
    // A missing file reports the OS error text with its number, not an empty digest.
    EXPECT_EQ(sha256_of_file(dir / "missing").error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace baydock::common
