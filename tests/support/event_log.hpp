// What the pipeline's build tests share: one runtime for the builds to run on, and a sink
// that keeps every event it is given, from whichever thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/progress.hpp"
#include "common/runtime.hpp"

namespace baydock::test {

// Started on first use with four workers and kept for the life of the test program; a
// runtime that cannot start throws, which fails the test that needed it.
common::Runtime& runtime();

// Records events in the order they reached the sink. Thread-safe; the log must outlive
// every sink it handed out.
class EventLog {
public:
    common::ProgressSink sink();
    std::vector<common::ProgressEvent> events() const;
    // Every event's status, in order.
    std::vector<std::string> statuses() const;
    // The statuses with consecutive repeats folded, as a reader of the stages sees them.
    std::vector<std::string> stages() const;
    // The first event of that status; throws when there is none.
    common::ProgressEvent first(const std::string& status) const;

private:
    mutable std::mutex mutex_;
    std::vector<common::ProgressEvent> events_;
};

}  // namespace baydock::test
