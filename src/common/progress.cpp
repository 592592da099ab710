/*
 * Delivers progress events and builds the event of a non-transfer stage; neither function touches
 * state of its own.
 */
#include "common/progress.hpp"

#include <utility>

namespace baydock::common {

void emit_progress(const ProgressSink& sink, ProgressEvent event) {
    // Both must be set: the sink may be a null pointer, or may hold an empty function.
    if (sink && *sink) (*sink)(std::move(event));
}

ProgressEvent stage_event(std::string_view status, std::string message, double percentage, uint64_t archive_bytes) {
    return ProgressEvent{.percentage = percentage,
                         .bytes_downloaded = archive_bytes,
                         .total_bytes = archive_bytes,
                         .status = std::string(status),
                         .message = std::move(message)};
}

}  // namespace baydock::common
