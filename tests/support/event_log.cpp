// The shared build-test runtime and the recording sink.
#include "support/event_log.hpp"

#include <memory>
#include <stdexcept>

namespace baydock::test {

// Never destroyed: its threads stay parked until the process ends. Shut down by a static
// destructor, they would end after OpenSSL's own exit handler (registered later, when a
// worker first made an HTTP client, so run first) has stopped tracking threads, and the
// error state OpenSSL keeps per thread would leak on each.
common::Runtime& runtime() {
    static const auto* shared = [] {
        auto started = common::Runtime::start(4);
        if (!started) throw std::runtime_error(started.error());
        return new std::shared_ptr<common::Runtime>(std::move(*started));
    }();
    return **shared;
}

common::ProgressSink EventLog::sink() {
    return common::make_progress_sink([this](common::ProgressEvent event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    });
}

std::vector<common::ProgressEvent> EventLog::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<std::string> EventLog::statuses() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.status);
    return out;
}

std::vector<std::string> EventLog::stages() const {
    std::vector<std::string> out;
    for (const auto& e : events())
        if (out.empty() || out.back() != e.status) out.push_back(e.status);
    return out;
}

common::ProgressEvent EventLog::first(const std::string& status) const {
    for (const auto& e : events())
        if (e.status == status) return e;
    throw std::runtime_error("no event " + status);
}

}  // namespace baydock::test
