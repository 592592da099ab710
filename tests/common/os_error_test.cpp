/*
 * Checks that OS error text is the system message followed by "(os error N)", both for a given
 * code and for the current errno.
 */
#include "common/os_error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace baydock::common {
namespace {

TEST(OsError, NamesTheErrorAndItsNumber) {
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
    errno = EISDIR;
    EXPECT_EQ(last_os_error(), "Is a directory (os error 21)");
}

}  // namespace
}  // namespace baydock::common
