#include "common/runtime.hpp"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>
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
    EXPECT_TRUE(late.ready());
    EXPECT_EQ(late.join().error(), "task failed: the runtime is shutting down");
}

TEST(Runtime, AHandleIsReadyOnceItsTaskHasEnded) {
    auto runtime = Runtime::start(1).value();
    std::promise<void> go;
    auto task = runtime->spawn_blocking([started = go.get_future().share()] {
        started.wait();
        return 7;
    });
    EXPECT_FALSE(task.ready());
    go.set_value();
    EXPECT_EQ(task.join().value(), 7);
}

// --- the pool's thread rules ------------------------------------------------------------

using detail::PoolSettings;
using detail::ThreadPool;
using namespace std::chrono_literals;

// A gate that jobs wait at until the test opens it, and that counts who arrived.
class Gate {
public:
    void arrive_and_wait() {
        std::unique_lock lock(mutex_);
        ++arrived_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    // Bounded: false when fewer than `n` arrived within the time.
    bool wait_for_arrivals(int n, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return arrived_ >= n; });
    }
    int arrived() {
        std::lock_guard lock(mutex_);
        return arrived_;
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int arrived_ = 0;
    bool open_ = false;
};

// Waits, bounded, until the pool has `n` live threads.
bool live_threads_reach(const ThreadPool& pool, size_t n, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pool.live_threads() != n) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(ThreadPool, StartsThreadsOnDemandUpToItsCapAndQueuesTheRest) {
    ThreadPool pool("test-cap", 0, 3);
    Gate gate;
    std::atomic<int> done{0};
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(pool.submit([&] {
        gate.arrive_and_wait();
        ++done;
    }));
    ASSERT_TRUE(gate.wait_for_arrivals(3));
    EXPECT_EQ(pool.live_threads(), 3u);
    EXPECT_EQ(gate.arrived(), 3) << "a fourth thread started past the cap";
    gate.open();
    pool.shutdown();
    EXPECT_EQ(done.load(), 6);
}

TEST(ThreadPool, AThreadStartedOnDemandEndsAfterItsIdleTimeButAPermanentOneStays) {
    ThreadPool pool("test-idle", 1, 4, PoolSettings{.idle_expiry = 20ms});
    Gate gate;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.submit([&] { gate.arrive_and_wait(); }));
    ASSERT_TRUE(gate.wait_for_arrivals(3));
    // Three jobs at once need three threads; a fourth may have started while the permanent
    // one was still on its way to idle.
    EXPECT_GE(pool.live_threads(), 3u);
    gate.open();
    EXPECT_TRUE(live_threads_reach(pool, 1)) << "left: " << pool.live_threads();
    // The one that stays still serves.
    std::atomic<bool> ran{false};
    ASSERT_TRUE(pool.submit([&] { ran = true; }));
    pool.shutdown();
    EXPECT_TRUE(ran);
}

TEST(ThreadPool, ShutdownWhileBusyLetsTheRunningAndQueuedJobsFinishFirst) {
    ThreadPool pool("test-stop", 1, 0);
    Gate gate;
    std::atomic<int> done{0};
    ASSERT_TRUE(pool.submit([&] {
        gate.arrive_and_wait();
        ++done;
    }));
    ASSERT_TRUE(pool.submit([&] { ++done; }));  // queued behind the first
    ASSERT_TRUE(gate.wait_for_arrivals(1));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        pool.shutdown();
        stopped = true;
    });
    // Shutdown refuses new jobs at once, while the running one still holds it.
    while (pool.submit([] {})) std::this_thread::yield();
    EXPECT_FALSE(stopped);
    gate.open();
    stopper.join();
    EXPECT_EQ(done.load(), 2);
    EXPECT_EQ(pool.live_threads(), 0u);
}

TEST(ThreadPool, AThreadThatFailsToStartLeavesTheJobToARunningOneOrRefusesIt) {
    std::atomic<int> starts{0};
    std::atomic<bool> refuse{false};
    PoolSettings settings{.start_thread = [&](std::function<void()> body) {
        if (refuse) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        ++starts;
        std::thread(std::move(body)).detach();
    }};
    {
        // No thread runs and none can start: the job is refused, not lost in the queue.
        refuse = true;
        ThreadPool pool("test-fail", 0, 4, settings);
        bool ran = false;
        EXPECT_FALSE(pool.submit([&] { ran = true; }));
        EXPECT_EQ(pool.live_threads(), 0u);
        pool.shutdown();
        EXPECT_FALSE(ran);
    }
    {
        // One thread runs: the second job waits for it instead.
        refuse = false;
        ThreadPool pool("test-fail", 0, 4, settings);
        Gate gate;
        ASSERT_TRUE(pool.submit([&] { gate.arrive_and_wait(); }));
        ASSERT_TRUE(gate.wait_for_arrivals(1));
        refuse = true;
        std::atomic<bool> second{false};
        EXPECT_TRUE(pool.submit([&] { second = true; }));
        EXPECT_EQ(pool.live_threads(), 1u);
        gate.open();
        pool.shutdown();
        EXPECT_TRUE(second);
    }
    // A permanent thread that cannot start fails the pool's construction (the runtime
    // then reports it), after the ones already started have left.
    std::atomic<int> allowed{1};
    PoolSettings second_fails{.start_thread = [&](std::function<void()> body) {
        if (allowed-- <= 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        std::thread(std::move(body)).detach();
    }};
    EXPECT_THROW(ThreadPool("test-fail", 2, 0, second_fails), std::system_error);
}

}  // namespace
}  // namespace baydock::common
