/*
 * Checks that emitting progress to a null sink does nothing, and that a sink made from a callback
 * receives each emitted event exactly once.
 */
#include "common/progress.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace baydock::common {
namespace {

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
