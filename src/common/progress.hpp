// Progress reports of the pipeline's long steps, and the sink they flow into.
//
// The record lives below every pipeline module (the image packer emits it too); what
// the stage words mean and when each is sent is the business of the step that sends it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace baydock::common {

struct ProgressEvent {
    double percentage = 0.0;      // progress of the current stage, 0 to 100
    double speed_mb = 0.0;        // MiB per second; 0 outside the archive download
    uint64_t eta_secs = 0;        // seconds until the transfer ends; 0 outside it
    uint64_t bytes_downloaded = 0;
    uint64_t total_bytes = 0;     // 0 when unknown
    std::string status;           // the stage word, e.g. "downloading"
    std::string message;          // one line for the operator
};

// Shared by the front end and every step and background task of a build; the callable
// must be safe to call from any thread, several at once. A null sink drops events.
using ProgressSink = std::shared_ptr<const std::function<void(ProgressEvent)>>;

// A borrowed callable that takes one event (the image packer's way to report); an
// empty one drops events.
using ProgressCallback = std::function<void(ProgressEvent)>;

template <class F>
ProgressSink make_progress_sink(F&& callable) {
    return std::make_shared<const std::function<void(ProgressEvent)>>(std::forward<F>(callable));
}

// Hands the event to the sink, synchronously on this thread; drops it without a sink.
void emit_progress(const ProgressSink& sink, ProgressEvent event);

// The event of a stage that is not a transfer: speed and ETA 0, and both byte counts
// the size of the release archive when the stage follows its download (0 otherwise).
ProgressEvent stage_event(std::string_view status, std::string message, double percentage = 100.0,
                          uint64_t archive_bytes = 0);

}  // namespace baydock::common
