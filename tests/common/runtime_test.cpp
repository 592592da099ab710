#include "common/runtime.hpp"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace baydock::common {
namespace {

TEST(Runtime, TasksReturnTheirValuesAndAThrowingTaskGivesAText) {
    auto runtime = Runtime::start(2);
    ASSERT_TRUE(runtime) << runtime.error();
    auto value = (*runtime)->spawn([] { return 41 + 1; });
    auto thrower = (*runtime)->spawn_blocking([]() -> int { throw std::runtime_error("boom"); });
    EXPECT_EQ(value.join().value(), 42);
    auto failed = thrower.join();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "task failed: boom");
}

TEST(Runtime, BlockingWorkDoesNotStarveTheWorkers) {
    auto runtime = Runtime::start(1).value();
    std::atomic<bool> release{false};
    // More blocking tasks than workers, all parked: the worker must still run.
    std::vector<TaskHandle<std::monostate>> parked;
    for (int i = 0; i < 4; ++i)
        parked.push_back(runtime->spawn_blocking([&] {
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }));
    auto quick = runtime->spawn([] { return std::string("ran"); });
    EXPECT_EQ(quick.join().value(), "ran");
    release = true;
    for (auto& p : parked) EXPECT_TRUE(p.join());
}

TEST(Runtime, ManyTasksAllComplete) {
    auto runtime = Runtime::start(3).value();
    std::atomic<int> sum{0};
    std::vector<TaskHandle<std::monostate>> handles;
    for (int i = 1; i <= 200; ++i) handles.push_back(runtime->spawn([&sum, i] { sum += i; }));
    for (auto& h : handles) ASSERT_TRUE(h.join());
    EXPECT_EQ(sum.load(), 200 * 201 / 2);
}

TEST(Runtime, TasksSubmittedAfterShutdownFailWithAText) {
    auto runtime = Runtime::start(1).value();
    runtime->shutdown();
    auto late = runtime->spawn([] { return 1; });
    EXPECT_EQ(late.join().error(), "task failed: the runtime is shutting down");
}

}  // namespace
}  // namespace baydock::common
