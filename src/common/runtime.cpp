/*
 * Runs jobs on pools of detached threads that share one mutex-guarded queue and count their own
 * threads instead of joining them. `live_` counts the threads that are running or about to start,
 * and `idle_` counts those blocked waiting for a job. `submit` starts another thread only when the
 * queued jobs outnumber the idle ones. `shutdown` sets `stopping_` and sleeps until `live_` falls
 * to zero. `Runtime` builds a fixed pool of workers and a growing pool for blocking work, and
 * `describe_exception` turns a caught exception into the text a task handle reports.
 */
#include "common/runtime.hpp"

#include <pthread.h>

#include <chrono>
#include <system_error>

namespace baydock::common {
namespace detail {

std::string describe_exception(std::exception_ptr error) {
    // The stored exception is rethrown only so that it can be caught again by type and its text
    // read.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

ThreadPool::ThreadPool(std::string name, size_t min_threads, size_t max_threads, PoolSettings settings)
    : name_(std::move(name)), max_threads_(std::max(min_threads, max_threads)), settings_(std::move(settings)) {
    // The lock is held for the whole constructor, so every thread started here blocks at its own
    // lock until the constructor returns or waits.
    std::unique_lock lock(mutex_);
    for (size_t i = 0; i < min_threads; ++i) {
        // Counted before the start, under the lock, so the thread's own decrement can never find
        // the count lower than its share.
        ++live_;
        try {
            start_thread(true);
        } catch (...) {
            // The threads already started point at this pool: let them leave before the
            // failure unwinds it.
            --live_;
            stopping_ = true;
            wake_.notify_all();
            // The wait releases the mutex, so the threads already started can wake, see
            // `stopping_` with an empty queue and leave.
            all_exited_.wait(lock, [&] { return live_ == 0; });
            throw;
        }
    }
}

ThreadPool::~ThreadPool() { shutdown(); }

void ThreadPool::start_thread(bool permanent) {
    if (settings_.start_thread) {
        settings_.start_thread([this, permanent] { worker_loop(permanent); });
    } else {
        std::thread([this, permanent] { worker_loop(permanent); }).detach();
    }
}

size_t ThreadPool::live_threads() const {
    std::lock_guard lock(mutex_);
    return live_;
}

bool ThreadPool::submit(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    queue_.push_back(std::move(job));
    // For example, 2 idle threads and a queue that has just grown to 3 start one more thread,
    // provided `live_` is still below the maximum.
    if (idle_ < queue_.size() && live_ < max_threads_) {
        ++live_;
        try {
            start_thread(false);
        } catch (const std::system_error&) {
            // Out of threads: a running thread takes the job later; with none, refuse it.
            --live_;
            if (live_ == 0) {
                queue_.pop_back();
                return false;
            }
        }
    }
    wake_.notify_one();
    return true;
}

void ThreadPool::worker_loop(bool permanent) {
    // Linux limits a thread name to 16 bytes, the terminating null included.
    pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    std::unique_lock lock(mutex_);
    for (;;) {
        // While this thread waits it counts as idle, and `submit` relies on that count to decide
        // whether to start a thread.
        ++idle_;
        bool woke = true;
        if (permanent) {
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        } else {
            // Gives false when the time runs out and the predicate still does not hold.
            woke = wake_.wait_for(lock, settings_.idle_expiry, [&] { return stopping_ || !queue_.empty(); });
        }
        --idle_;
        // A stopping pool still drains its queue first. A thread started on demand leaves only
        // after waiting out `idle_expiry` with nothing to do.
        if (queue_.empty() && (stopping_ || !woke)) {
            // Threads are detached; shutdown waits for this count instead of joining.
            if (--live_ == 0) all_exited_.notify_all();
            return;
        }
        auto job = std::move(queue_.front());
        queue_.pop_front();
        // The job runs without the pool lock, so other jobs can be submitted and taken while it
        // runs.
        lock.unlock();
        job();
        lock.lock();
    }
}

void ThreadPool::shutdown() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    all_exited_.wait(lock, [&] { return live_ == 0; });
}

}  // namespace detail

Result<std::shared_ptr<Runtime>> Runtime::start(size_t workers, size_t max_blocking) {
    // `hardware_concurrency` may give 0, so the result is raised to at least 2.
    if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
    try {
        std::shared_ptr<Runtime> runtime(new Runtime());
        runtime->workers_ = std::make_unique<detail::ThreadPool>("baydock-worker", workers, 0);
        // The blocking pool keeps no permanent thread: min 0, growing up to `max_blocking`.
        runtime->blocking_ = std::make_unique<detail::ThreadPool>("baydock-block", 0, max_blocking);
        return runtime;
    } catch (const std::system_error& e) {
        return fail(e.what());
    }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
    // The workers stop first while the blocking pool still runs, so a worker task that waits on
    // blocking work can still finish.
    if (workers_) workers_->shutdown();
    if (blocking_) blocking_->shutdown();
}

}  // namespace baydock::common
