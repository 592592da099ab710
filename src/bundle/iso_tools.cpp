// Finding and running the gzip and ISO tools; see iso_tools.hpp.
#include "bundle/iso_tools.hpp"

#include <signal.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/process.hpp"

namespace baydock::bundle {
namespace {

using common::OutputMode;
using common::ProcessOptions;
using common::StdinMode;

// The gzip tools count as present only when their version probe starts and succeeds.
bool compressor_present(const std::string& name) {
    auto probe = common::run_process(ProcessOptions{.argv = {name, "--version"},
                                                    .stdin_mode = StdinMode::inherit,
                                                    .stdout_mode = OutputMode::discard,
                                                    .stderr_mode = OutputMode::discard});
    return probe && probe->status.success();
}

}  // namespace

bool iso_tool_runs(const std::string& name) {
    auto child = common::ChildProcess::start(ProcessOptions{.argv = {name},
                                                            .stdin_mode = StdinMode::inherit,
                                                            .stdout_mode = OutputMode::discard,
                                                            .stderr_mode = OutputMode::discard});
    if (!child) return child.error() != ENOENT;
    child->kill(SIGKILL);
    (void)child->wait();
    return true;
}

std::optional<std::string> find_iso_tool() {
    for (std::string_view candidate : kIsoTools) {
        std::string name(candidate);
        if (iso_tool_runs(name)) return name;
    }
    return std::nullopt;
}

Result<bool> compress_with_tool(const std::string& archive) {
    for (const std::string name : {"pigz", "gzip"}) {
        if (!compressor_present(name)) continue;
        auto run = common::run_process(ProcessOptions{.argv = {name, "-f", archive},
                                                      .stdin_mode = StdinMode::inherit,
                                                      .stdout_mode = OutputMode::to_stderr,
                                                      .stderr_mode = OutputMode::inherit});
        if (!run) return fail(fmt::format("Failed to run {}: {}", name, run.error()));
        if (run->status.success()) return true;
    }
    return false;
}

}  // namespace baydock::bundle
