#include "common/progress.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace baydock::common {
namespace {

TEST(Progress, StageEventsCarryNoTransferFigures) {
    std::vector<ProgressEvent> seen;
    ProgressCallback emit = [&](ProgressEvent e) { seen.push_back(std::move(e)); };
    progress_event(emit, "saving_images", "Saving 3 images", 92.0);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].status, "saving_images");
    EXPECT_EQ(seen[0].message, "Saving 3 images");
    EXPECT_EQ(seen[0].percentage, 92.0);
    EXPECT_EQ(seen[0].speed_mb, 0.0);
    EXPECT_EQ(seen[0].eta_secs, 0u);
    EXPECT_EQ(seen[0].bytes_downloaded, 0u);
    EXPECT_EQ(seen[0].total_bytes, 0u);
}

TEST(Progress, AbsentSinkDropsEventsAndPresentSinkGetsEachOnce) {
    emit_progress(nullptr, ProgressEvent{.status = "downloading"});
    int calls = 0;
    auto sink = make_progress_sink([&](ProgressEvent e) {
        ++calls;
        EXPECT_EQ(e.status, "completed");
    });
    emit_progress(sink, ProgressEvent{.status = "completed"});
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace baydock::common
