// Turning the pipeline's progress events into short lines on standard error.
#include "cli/progress_printer.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "common/text.hpp"

namespace baydock::cli {

int64_t progress_decile(double percentage) {
    if (std::isnan(percentage)) return 0;
    double decile = std::floor(percentage / 10.0);
    // 2^63 is exactly representable; anything at or past it does not fit.
    constexpr double limit = 9223372036854775808.0;
    if (decile >= limit) return std::numeric_limits<int64_t>::max();
    if (decile < -limit) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(decile);
}

void ProgressPrinter::print_progress(common::ProgressEvent event) {
    std::lock_guard state(state_);
    int64_t decile = progress_decile(event.percentage);
    if (event.status == last_status_ && (event.status != "downloading" || decile == last_decile_)) return;
    last_status_ = event.status;
    last_decile_ = decile;
    // Written while the state lock is held, so two calls never print for one change and
    // lines keep the order of their decisions. Messages carry text from outside (names
    // from the archive, versions from the server, docker's words): escaped, none of it
    // acts on the terminal or starts a line of its own.
    stderr_->write(fmt::format("[{}] {}\n", common::escape_control_characters(event.status),
                               common::escape_control_characters(event.message)));
}

common::ProgressSink progress_sink(std::shared_ptr<ProgressPrinter> printer) {
    return common::make_progress_sink(
        [printer = std::move(printer)](common::ProgressEvent event) { printer->print_progress(std::move(event)); });
}

}  // namespace baydock::cli
