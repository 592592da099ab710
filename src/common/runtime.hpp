// The async runtime: a fixed pool of worker threads for tasks, and a separate, growing
// pool for blocking work (docker, image packing, delta planning) so that a docker save
// of several minutes never starves the tasks that wait on the network. A TaskPool is a
// bounded pool of its own for tasks that must not hold the runtime's workers either.
//
// Tasks are plain callables. A task that throws does not take the process down: its
// handle's join() gives the text "task failed: {what}" instead of a value.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/result.hpp"

namespace baydock::common {

namespace detail {

template <class T>
struct TaskState {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Result<T>> outcome;

    void finish(Result<T> value) {
        {
            std::lock_guard lock(mutex);
            outcome.emplace(std::move(value));
        }
        done.notify_all();
    }
};

std::string describe_exception(std::exception_ptr error);

// How a pool's threads come and go; the defaults serve the runtime, tests change them.
struct PoolSettings {
    // A thread started on demand ends after this long without a job.
    std::chrono::milliseconds idle_expiry{10'000};
    // Starts one detached thread that runs `body`; throws std::system_error when the
    // system has no thread to give. Empty: std::thread.
    std::function<void(std::function<void()> body)> start_thread;
};

// One pool of threads taking jobs from a queue. `max_threads` 0 means fixed at `min`.
// The first `min_threads` threads live until shutdown; the others start when a job finds
// no idle thread, up to `max_threads`, and end after `idle_expiry` without work. A thread
// that cannot be started leaves the job to a running thread, or refuses it when none runs.
class ThreadPool {
public:
    // Throws std::system_error when one of the first `min_threads` cannot start.
    ThreadPool(std::string name, size_t min_threads, size_t max_threads, PoolSettings settings = {});
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // False when the pool is shutting down (or has no thread and can start none); the
    // job is then dropped unrun.
    bool submit(std::function<void()> job);
    // Stops taking jobs, lets the queued and running ones finish, and waits for every
    // thread to leave.
    void shutdown();
    size_t live_threads() const;

private:
    void worker_loop(bool permanent);
    void start_thread(bool permanent);

    std::string name_;
    size_t max_threads_;
    PoolSettings settings_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable all_exited_;
    std::deque<std::function<void()>> queue_;
    size_t idle_ = 0;
    size_t live_ = 0;
    bool stopping_ = false;
};

// Runs `task` on `pool`; its value, or the text of why it has none, through the handle.
template <class F>
auto submit_task(ThreadPool& pool, F&& task);

}  // namespace detail

// The handle of one spawned task. Movable; join() may be called once.
template <class T>
class TaskHandle {
public:
    explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

    // Whether the task has ended (or was refused), so that join() returns at once.
    bool ready() const {
        std::lock_guard lock(state_->mutex);
        return state_->outcome.has_value();
    }

    // Blocks until the task ends: its value, or the text of why it has none.
    [[nodiscard]] Result<T> join() {
        std::unique_lock lock(state_->mutex);
        state_->done.wait(lock, [&] { return state_->outcome.has_value(); });
        return std::move(*state_->outcome);
    }

private:
    std::shared_ptr<detail::TaskState<T>> state_;
};

class Runtime {
public:
    // Worker threads default to the number of processors; blocking threads start on
    // demand up to `max_blocking` and end after a while idle.
    [[nodiscard]] static Result<std::shared_ptr<Runtime>> start(size_t workers = 0, size_t max_blocking = 512);
    ~Runtime();

    template <class F>
    auto spawn(F&& task) {
        return detail::submit_task(*workers_, std::forward<F>(task));
    }

    template <class F>
    auto spawn_blocking(F&& task) {
        return detail::submit_task(*blocking_, std::forward<F>(task));
    }

    // Stops taking tasks, lets running ones finish and joins the threads.
    void shutdown();

private:
    Runtime() = default;

    std::unique_ptr<detail::ThreadPool> workers_;
    std::unique_ptr<detail::ThreadPool> blocking_;
};

// A bounded pool of its own, beside the runtime, for one kind of task that spends its
// time waiting on something outside the program (a release server that may never
// answer): such tasks queue here, at most `max_threads` at a time, instead of holding the
// runtime's workers. Threads start on demand and end after a while idle, so a pool that
// is never asked costs nothing. Thread-safe.
class TaskPool {
public:
    TaskPool(std::string name, size_t max_threads) : pool_(std::move(name), 0, max_threads) {}

    template <class F>
    auto spawn(F&& task) {
        return detail::submit_task(pool_, std::forward<F>(task));
    }

    // Stops taking tasks, lets the queued and running ones finish and waits for them.
    void shutdown() { pool_.shutdown(); }
    size_t live_threads() const { return pool_.live_threads(); }

private:
    detail::ThreadPool pool_;
};

namespace detail {

template <class F>
auto submit_task(ThreadPool& pool, F&& task) {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    using T = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    auto state = std::make_shared<TaskState<T>>();
    bool accepted = pool.submit([state, fn = std::forward<F>(task)]() mutable {
        try {
            if constexpr (std::is_void_v<R>) {
                fn();
                state->finish(std::monostate{});
            } else {
                state->finish(fn());
            }
        } catch (...) {
            state->finish(fail("task failed: " + describe_exception(std::current_exception())));
        }
    });
    if (!accepted) state->finish(fail("task failed: the runtime is shutting down"));
    return TaskHandle<T>(std::move(state));
}

}  // namespace detail

}  // namespace baydock::common
