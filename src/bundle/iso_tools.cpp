// Finding and running the gzip and ISO tools; see iso_tools.hpp.
#include "bundle/iso_tools.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/fs.hpp"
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

Result<bool> compress_with_tool(const std::string& archive, const std::filesystem::path& compressed,
                                common::FileDigests& known) {
    struct stat source {};
    const bool have_source = ::stat(archive.c_str(), &source) == 0;
    for (const std::string name : {"pigz", "gzip"}) {
        if (!compressor_present(name)) continue;
        // Made anew, so it gets the mode of a new file even where an older build left an
        // archive of another mode.
        (void)common::remove_file(compressed);
        auto output = common::OutputFile::create(compressed);
        if (!output) return false;
        auto child = common::ChildProcess::spawn(ProcessOptions{.argv = {name, "-c", archive},
                                                                .stdin_mode = StdinMode::inherit,
                                                                .stdout_mode = OutputMode::capture,
                                                                .stderr_mode = OutputMode::inherit});
        if (!child) return fail(fmt::format("Failed to run {}: {}", name, child.error()));
        common::Sha256 hash;
        bool write_failed = false;
        auto run = child->wait_streaming([&](std::string_view chunk) -> Result<void> {
            hash.update(chunk);
            auto written = output->write_all(chunk);
            write_failed = !written;
            return written;
        });
        if (!run && !write_failed) return fail(fmt::format("Failed to run {}: {}", name, run.error()));
        if (!run || !run->status.success()) continue;

        if (have_source) {
            // The times the tool's own "-f" run gives its output; a failure costs nothing
            // but that. Not its mode: docker save makes images.tar 0600, and the media's
            // readers need images.tar.gz readable like every other file of the bundle, so
            // it keeps the mode it was created with.
            const struct timespec times[2] = {source.st_atim, source.st_mtim};
            (void)::futimens(output->fd(), times);
        }
        auto digest = hash.hex_digest();
        struct stat written {};
        const bool stamped = ::fstat(output->fd(), &written) == 0;
        if (!output->close()) continue;
        if (digest && stamped) known.remember(written, std::move(*digest));
        (void)common::remove_file(archive);
        return true;
    }
    return false;
}

}  // namespace baydock::bundle
