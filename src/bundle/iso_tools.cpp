// Finding and running the gzip and ISO tools; see iso_tools.hpp.
#include "bundle/iso_tools.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/os_error.hpp"
#include "common/process.hpp"
#include "common/stop.hpp"

namespace baydock::bundle {
namespace {

using common::OutputMode;
using common::ProcessOptions;
using common::StdinMode;

// The gzip tools count as present only when their version probe starts and succeeds.
bool compressor_present(const std::string& name) {
    // The version probe must both start and exit with success; a tool that starts but fails its
    // "--version" run counts as absent, unlike an ISO tool, which only needs to start.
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
    // Only ENOENT answers no: a permission or other start error answers yes, so the real mastering
    // run meets the same error and reports it.
    if (!child) return child.error() != ENOENT;
    // The program has already proved it starts, so it is killed at once; the wait reaps the child,
    // and its status is not needed.
    child->kill(SIGKILL);
    (void)child->wait();
    return true;
}

std::optional<std::string> find_iso_tool() {
    // kIsoTools is in order of preference, so xorriso wins whenever it starts.
    for (std::string_view candidate : kIsoTools) {
        std::string name(candidate);
        if (iso_tool_runs(name)) return name;
    }
    return std::nullopt;
}

Result<std::optional<CompressedArchive>> compress_with_tool(const std::string& archive,
                                                           const std::filesystem::path& compressed) {
    struct stat source {};
    // The archive's times are read once, before any tool runs; if the stat fails, the output
    // simply keeps its own times.
    const bool have_source = ::stat(archive.c_str(), &source) == 0;
    for (const std::string name : {"pigz", "gzip"}) {
        // A stop is checked before each tool, so a stop requested during pigz ends the work before
        // gzip starts.
        if (auto going = common::check_not_stopped(); !going) return fail(going.error());
        if (!compressor_present(name)) continue;
        // Each attempt creates its own temporary file beside `compressed`.
        auto output = common::StagedFile::create(compressed);
        if (!output) {
            if (common::says_disk_full(output.error()))
                return fail(fmt::format("Failed to write {}: {}", compressed.string(), output.error()));
            // A create failure other than a full disk gives none, so the caller falls back to the
            // built-in compressor.
            return std::nullopt;
        }
        auto child = common::ChildProcess::spawn(ProcessOptions{.argv = {name, "-c", archive},
                                                                .stdin_mode = StdinMode::inherit,
                                                                .stdout_mode = OutputMode::capture,
                                                                .stderr_mode = OutputMode::inherit});
        if (!child) return fail(fmt::format("Failed to run {}: {}", name, child.error()));
        common::Sha256 hash;
        std::optional<std::string> write_error;
        // Each chunk of the tool's output is hashed and then appended. The write error is kept
        // apart from the run's result so a failed write can be told from a failed tool.
        auto run = child->wait_streaming([&](std::string_view chunk) -> Result<void> {
            hash.update(chunk);
            auto written = output->append(chunk);
            if (!written) write_error = written.error();
            // Returning the failed write stops the streaming.
            return written;
        });
        if (write_error && common::says_disk_full(*write_error))
            return fail(fmt::format("Failed to write {}: {}", compressed.string(), *write_error));
        // A failed run with no write error means the tool could not be waited for.
        if (!run && !write_error) return fail(fmt::format("Failed to run {}: {}", name, run.error()));
        // A write error that is not a full disk, or a tool exiting with failure, moves on to the
        // next tool.
        if (!run || !run->status.success()) continue;

        if (have_source) {
            // The times the tool's own "-f" run gives its output; a failure costs nothing
            // but that. Not its mode: docker save makes images.tar 0600, and the media's
            // readers need images.tar.gz readable like every other file of the bundle, so
            // it keeps the mode it was created with.
            const struct timespec times[2] = {source.st_atim, source.st_mtim};
            (void)::futimens(output->file().fd(), times);
        }
        auto digest = hash.hex_digest();
        // No digest means this output cannot be vouched for, so the next tool is tried.
        if (!digest) continue;
        return CompressedArchive{std::move(*output), std::move(*digest)};
    }
    return std::nullopt;
}

}  // namespace baydock::bundle
