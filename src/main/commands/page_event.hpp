// Sending one event to the pages that listen for it: the shell's event channel as the
// commands use it for "download-progress" and "sftp-progress".
#pragma once

#include <string_view>

#include "main/commands/host.hpp"

namespace baydock::commands {

// Sends `event` with this compact JSON payload to every window whose page listens for it
// from any source or from the calling window (the source label), going through the
// shell's window list under its lock. The first window that cannot take the event ends
// its delivery. Failures, and a shell that throws, are dropped: the caller's work goes
// on whatever the pages do. Takes no lock of its own; safe from any thread.
void send_page_event(const WindowHandle& calling, std::string_view event, std::string_view payload) noexcept;

}  // namespace baydock::commands
