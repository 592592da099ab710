// The process-wide stop request.
#include "common/stop.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/os_error.hpp"
#include "common/process.hpp"

namespace baydock::common {
namespace {

// -1 can never be a stop reason: kStopWindowClosed is 0 and every signal number is positive, so
// stopped() tells a stop with any reason apart from none.
constexpr int kRunning = -1;
// kRunning until the first stop, then its reason: one atomic, so the flag and the reason
// can never disagree.
std::atomic<int> g_reason{kRunning};

}  // namespace

void request_stop(int signal) {
    int expected = kRunning;
    // The exchange succeeds only while the value is still kRunning, so a second call leaves the
    // first reason in place. It is a single lock-free atomic step, which is why a signal handler
    // may call it.
    g_reason.compare_exchange_strong(expected, signal);
}

bool stopped() { return g_reason.load() != kRunning; }

std::string stop_text() {
    const int signal = g_reason.load();
    if (signal == kStopWindowClosed) return "stopped: the window was closed";
    const std::string name = signal_name(signal);
    return fmt::format("interrupted by {}", name.empty() ? fmt::format("signal {}", signal) : name);
}

int stop_exit_code() {
    const int signal = g_reason.load();
    // A stop without a signal (reason 0, window closed) exits with 1. SIGTERM, which is 15, gives
    // 128 + 15 = 143.
    return signal <= 0 ? 1 : 128 + signal;
}

Result<void> check_not_stopped() {
    if (stopped()) return fail(stop_text());
    return {};
}

namespace {

sigset_t stop_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, signal);
    return signals;
}

}  // namespace

void block_stop_signals() {
    const sigset_t signals = stop_signals();
    (void)::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

Result<void> handle_stop_signals(std::function<void(int signal)> on_stop) {
    const sigset_t signals = stop_signals();
    try {
        std::thread([signals, on_stop = std::move(on_stop)] {
            bool first = true;
            for (;;) {
                int signal = 0;
                // A failed sigwait, or any signal after the first, loops back to wait again. The
                // later signals are still taken here, so they cannot end the program while it
                // unwinds.
                if (::sigwait(&signals, &signal) != 0 || !first) continue;
                first = false;
                request_stop(signal);
                if (on_stop) on_stop(signal);
            }
        }).detach();
    } catch (const std::system_error& error) {
        (void)::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
        return fail(os_error_text(error.code().value()));
    }
    return {};
}

namespace {

struct Shields {
    std::mutex mutex;
    std::condition_variable gone;
    size_t held = 0;

    static Shields& instance() {
        static Shields shields;
        return shields;
    }
};

}  // namespace

StopShield::StopShield() {
    auto& shields = Shields::instance();
    std::lock_guard lock(shields.mutex);
    ++shields.held;
}

StopShield::~StopShield() {
    auto& shields = Shields::instance();
    {
        std::lock_guard lock(shields.mutex);
        --shields.held;
    }
    shields.gone.notify_all();
}

bool stop_program(int reason, const std::function<bool(std::chrono::milliseconds limit)>& unwound) {
    request_stop(reason);
    stop_all_children(kChildGrace);
    // With no `unwound` given, the work counts as having come back.
    const bool back = !unwound || unwound(kUnwindMargin);
    auto& shields = Shields::instance();
    std::unique_lock lock(shields.mutex);
    // The outcome of the wait is not used. When kShieldLimit passes with shields still held, the
    // call returns `back` just the same.
    shields.gone.wait_for(lock, kShieldLimit, [&] { return shields.held == 0; });
    return back;
}

void reset_stop_for_tests() { g_reason.store(kRunning); }

}  // namespace baydock::common
