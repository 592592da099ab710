// The command line's progress sink: one line on standard error per change of stage, and
// one per tenth while the release archive downloads.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "cli/output.hpp"
#include "common/progress.hpp"

namespace baydock::cli {

// floor(percentage / 10) saturated to the 64-bit range; NaN counts as 0, 100 % is 10.
int64_t progress_decile(double percentage);

// Shared by the build driver and every pipeline step that holds its sink; callable from
// any thread, several at once. Lines appear in the order in which calls take the state
// lock; the state lock is always taken before the standard-error lock.
class ProgressPrinter {
public:
    explicit ProgressPrinter(SharedStderr stderr_writer) : stderr_(std::move(stderr_writer)) {}

    // Prints "[{status}] {message}" when the status differs from the last line's, or
    // while "downloading" when the percentage entered another tenth, both with their
    // control characters escaped (common::escape_control_characters). Never fails.
    void print_progress(common::ProgressEvent event);

private:
    SharedStderr stderr_;
    std::mutex state_;
    std::string last_status_;
    int64_t last_decile_ = -1;
};

// The printer as the pipeline's sink; the sink keeps the printer alive.
common::ProgressSink progress_sink(std::shared_ptr<ProgressPrinter> printer);

}  // namespace baydock::cli
