// Forwarding pipeline progress to the pages as "download-progress".
#include "main/commands/download_progress.hpp"

namespace baydock::commands {

namespace {

void deliver_download_progress(const WindowHandle& calling, const common::ProgressEvent& event) {
    if (!calling.window || !calling.app) return;
    auto payload = download_progress_payload(event);
    if (!payload) return;
    auto event_name = common::json::to_compact_text(common::json::Ordered(std::string(DOWNLOAD_PROGRESS_EVENT)));
    std::string source_label = calling.window->label();
    auto source = common::json::to_compact_text(common::json::Ordered(source_label));
    if (!event_name || !source) return;

    calling.app->with_windows([&](std::span<const std::shared_ptr<Window>> windows) {
        for (const auto& window : windows) {
            if (!window || !window->listens(DOWNLOAD_PROGRESS_EVENT, source_label)) continue;
            if (!window->deliver(*event_name, *source, *payload)) return;
        }
    });
}

}  // namespace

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

Result<std::string> download_progress_payload(const common::ProgressEvent& event) {
    return common::json::to_compact_text(download_progress_json(event));
}

void emit_download_progress(const WindowHandle& calling, common::ProgressEvent event) {
    // A lost event changes nothing in the build, and a shell that throws must not end it.
    try {
        deliver_download_progress(calling, event);
    } catch (...) {
    }
}

common::ProgressSink download_progress_sink(WindowHandle calling) {
    return common::make_progress_sink(
        [calling = std::move(calling)](common::ProgressEvent event) { emit_download_progress(calling, std::move(event)); });
}

}  // namespace baydock::commands
