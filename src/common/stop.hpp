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

// Forgets a stop (tests that request one in-process).
void reset_stop_for_tests();

}  // namespace baydock::common
