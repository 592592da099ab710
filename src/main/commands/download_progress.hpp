// "download-progress": how the pipeline's progress events reach the pages of the desktop
// program. One sink per build command, over a clone of the window that made the call.
#pragma once

#include <string>

#include "common/json.hpp"
#include "common/progress.hpp"
#include "common/result.hpp"
#include "main/commands/host.hpp"

namespace baydock::commands {

inline constexpr std::string_view kDownloadProgressEvent = "download-progress";

// The payload as a record: keys percentage, speed_mb, eta_secs, bytes_downloaded,
// total_bytes, status, message, in this order.
common::json::Ordered download_progress_json(const common::ProgressEvent& event);

// The compact payload text: floats keep ".0" (100.0), NaN and infinities are null. Fails
// only when a text of the event is not UTF-8.
[[nodiscard]] Result<std::string> download_progress_payload(const common::ProgressEvent& event);

// Sends the event to every window whose page listens for "download-progress" from any
// source or from the calling window, under the shell's lock of its window list. The first
// window that cannot take it ends this event's delivery; every failure is dropped, and
// nothing comes back to the caller. Adds no lock of its own: safe from any thread.
void emit_download_progress(const WindowHandle& calling, common::ProgressEvent event);

// The sink a build command hands to the pipeline; it holds the window clone until the
// last holder lets go.
common::ProgressSink download_progress_sink(WindowHandle calling);

}  // namespace baydock::commands
