// The program being stopped as a whole: a signal came (SIGINT, SIGTERM, SIGHUP) or the
// desktop window was closed. Whoever learns of it calls request_stop once; our own long
// loops (a download, hashing, compressing, checking an archive) ask stopped() between
// buffers and give up with stop_text(), so a build unwinds in moments and removes what
// it made. The children the program started are ended by stop_all_children
// (common/process.hpp), which every front end calls right after request_stop.
//
// Process-wide by nature: a signal is. Thread-safe; request_stop only stores one atomic,
// so a signal handler may call it too.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "common/result.hpp"

namespace baydock::common {

// The reason a stop without a signal carries: the desktop window was closed.
inline constexpr int kStopWindowClosed = 0;

// Records the stop; the first reason wins.
void request_stop(int signal);
bool stopped();
// "interrupted by SIGTERM" (the signal's name, or its number when it has none), or
// "stopped: the window was closed".
std::string stop_text();
// The exit code of a program ended by the stop: 128 + the signal's number (1 without one).
int stop_exit_code();

// Failure with stop_text() once a stop was requested; for the checks between buffers.
[[nodiscard]] Result<void> check_not_stopped();

// Taking SIGINT, SIGTERM and SIGHUP for the program, in two calls. The first blocks them
// in the calling thread, and so in every thread it starts afterwards (children start with
// none blocked): call it at the start of main, before any other thread starts. The second
// starts the thread that waits for them: the first one requests the stop and then runs
// `on_stop` with the signal's number on that thread; later ones are ignored. When that
// thread cannot start, the calling thread takes them again as before (they end the
// program) and the error is the OS text.
void block_stop_signals();
[[nodiscard]] Result<void> handle_stop_signals(std::function<void(int signal)> on_stop);

// The one timing of a stop, in both programs: the children get kChildGrace between
// SIGTERM and SIGKILL, and the program then kUnwindMargin to remove what its builds made
// and write its result, so nothing of a stopped build is left after ten seconds.
inline constexpr std::chrono::seconds kChildGrace{5};
inline constexpr std::chrono::seconds kUnwindMargin{5};
// How long a StopShield may hold the end back beyond that: the few renames and syncs that
// put a finished build in place.
inline constexpr std::chrono::seconds kShieldLimit{60};

// Held while a finished build is put in place: once begun, those steps are all done, or a
// folder is left between two bundles. stop_program waits for every shield to go.
class StopShield {
public:
    StopShield();
    ~StopShield();
    StopShield(const StopShield&) = delete;
    StopShield& operator=(const StopShield&) = delete;
};

// The stop, for whoever takes it (the command line's signal thread, the desktop's close
// path): requests it with `reason`, ends every child the program started (SIGTERM, then
// SIGKILL after kChildGrace), then gives `unwound` kUnwindMargin to say that the
// program's work has come back (the desktop: every folder lock let go), and waits for the
// shields, at most kShieldLimit. Returns what `unwound` said; the caller then ends the
// program.
bool stop_program(int reason, const std::function<bool(std::chrono::milliseconds limit)>& unwound);

// Forgets a stop (tests that request one in-process).
void reset_stop_for_tests();

}  // namespace baydock::common
