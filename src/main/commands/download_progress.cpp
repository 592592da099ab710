// Forwarding pipeline progress to the pages as "download-progress".
#include "main/commands/download_progress.hpp"

#include "main/commands/page_event.hpp"

namespace baydock::commands {

// Fields are copied as they are, with no rescaling. The key order the page sees is the insertion
// order below.
common::json::Ordered download_progress_json(const common::ProgressEvent& event) {
    common::json::Ordered payload = common::json::Ordered::object();
    payload["percentage"] = event.percentage;
    payload["speed_mb"] = event.speed_mb;
    payload["eta_secs"] = event.eta_secs;
    payload["bytes_downloaded"] = event.bytes_downloaded;
    payload["total_bytes"] = event.total_bytes;
    payload["status"] = event.status;
    payload["message"] = event.message;
    return payload;
}

// Fails only when the compact writer does; that error is passed through unchanged.
Result<std::string> download_progress_payload(const common::ProgressEvent& event) {
    return common::json::to_compact_text(download_progress_json(event));
}

void emit_download_progress(const WindowHandle& calling, common::ProgressEvent event) {
    try {
        auto payload = download_progress_payload(event);
        // A payload that cannot be written is dropped without a word, like the out-of-memory case
        // below.
        if (payload) send_page_event(calling, kDownloadProgressEvent, *payload);
    } catch (...) {
        // Out of memory while writing the payload: the event is dropped, the build goes on.
    }
}

// The lambda owns the moved handle, so the window and app stay alive as long as any copy of the
// sink does.
common::ProgressSink download_progress_sink(WindowHandle calling) {
    return common::make_progress_sink(
        [calling = std::move(calling)](common::ProgressEvent event) { emit_download_progress(calling, std::move(event)); });
}

}  // namespace baydock::commands
