// The driver's two pure rules: the ISO file name and which failures are the environment's.
#include "cli/build_driver.hpp"

#include <gtest/gtest.h>

#include <string>

namespace baydock::cli {
namespace {

TEST(BuildDriver, NamesTheIsoAfterTheModeAndTheSanitisedVersion) {
    struct Row {
        bool delta;
        const char* version;
        const char* name;
    };
    const Row rows[] = {
        {false, "0.8.6.29", "ov-offline-full-0.8.6.29.iso"},
        {false, "stable@rc", "ov-offline-full-stable_rc.iso"},
        {true, "0.8.6-rc204+build_7", "ov-offline-delta-0.8.6-rc204_build_7.iso"},
        {true, "caf\u00e9\u20ac", "ov-offline-delta-caf__.iso"},
        {false, "a/../b", "ov-offline-full-a_.._b.iso"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.version);
        EXPECT_EQ(iso_file_name(row.delta, row.version), row.name);
    }
}

TEST(BuildDriver, OnlyAMissingDockerOrIsoToolIsAnEnvironmentFailure) {
    struct Row {
        const char* text;
        int code;
    };
    const Row rows[] = {
        {"Docker is required to build a Full Release bundle (images are pulled and saved into images.tar) but the "
         "Docker daemon is not reachable. `docker version --format {{.Server.Version}}` failed (exit status: 1): x",
         4},
        {"No ISO creation tool found (install xorriso, genisoimage, or mkisofs)", 4},
        {"step failed: No ISO creation tool found", 4},
        {"docker is required", 1},
        {"Delta build task failed: Docker is required", 1},
        {"Download failed with status: 404 Not Found", 1},
        {"", 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(exit_code_for_failure(row.text), row.code);
    }
}

}  // namespace
}  // namespace baydock::cli
