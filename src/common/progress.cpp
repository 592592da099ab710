#include "common/progress.hpp"

#include <utility>

namespace baydock::common {

void emit_progress(const ProgressSink& sink, ProgressEvent event) {
    if (sink && *sink) (*sink)(std::move(event));
}

void progress_event(const ProgressCallback& emit, std::string_view status, std::string message, double percentage) {
    ProgressEvent event;
    event.percentage = percentage;
    event.status = std::string(status);
    event.message = std::move(message);
    if (emit) emit(std::move(event));
}

}  // namespace baydock::common
