// Finding and running the gzip and ISO tools; see iso_tools.hpp.
#include "bundle/iso_tools.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "bundle/layout.hpp"
#include "common/fs.hpp"
#include "common/process.hpp"
#include "common/unique_fd.hpp"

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

// --- compression while the archive is written ---------------------------------------

namespace {

// How "{tool} -c -n" begins its stream: no flags, no name, time 0; XFL and OS follow.
constexpr unsigned char kNamelessHeader[8] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00};
constexpr size_t kHeaderBytes = 10;
constexpr unsigned char kFlagName = 0x08;

}  // namespace

struct StreamingCompressor::State {
    std::filesystem::path dir;
    std::optional<common::OutputFile> output;
    uint32_t started_at = 0;  // the header's time, and the file's
    common::StopSignal stop;  // before `child`, which borrows it
    std::optional<common::ChildProcess> child;
    common::UniqueFd feed;  // our end of the tool's standard input
    std::optional<common::TaskHandle<Result<common::ProcessOutput>>> reader;
    uint64_t fed = 0;
    bool broken = false;
    bool done = false;

    // The reader task's own until it is joined.
    std::string head;  // the tool's header while it arrives
    bool header_done = false;
    std::string tail;  // the last bytes so far: the gzip trailer once the stream ends
    common::Sha256 hash;

    std::filesystem::path compressed() const { return dir / layout::kCompressedImagesArchive; }

    Result<void> emit(std::string_view bytes) {
        hash.update(bytes);
        return output->write_all(bytes);
    }

    // The tool's output: its nameless header swapped for the one its "-f" run writes.
    Result<void> take(std::string_view chunk) {
        if (!header_done) {
            const size_t wanted = std::min(kHeaderBytes - head.size(), chunk.size());
            head.append(chunk.substr(0, wanted));
            chunk.remove_prefix(wanted);
            if (head.size() < kHeaderBytes) return {};
            if (std::memcmp(head.data(), kNamelessHeader, sizeof kNamelessHeader) != 0)
                return fail("the compressor's stream does not start with a nameless gzip header");
            std::string header = {'\x1f', '\x8b', '\x08', static_cast<char>(kFlagName)};
            for (int shift = 0; shift < 32; shift += 8) header.push_back(static_cast<char>((started_at >> shift) & 0xff));
            header.push_back(head[8]);
            header.push_back(head[9]);
            header.append(layout::kImagesArchive);
            header.push_back('\0');
            header_done = true;
            if (auto written = emit(header); !written) return written;
        }
        if (chunk.empty()) return {};
        if (chunk.size() >= 8) {
            tail.assign(chunk.substr(chunk.size() - 8));
        } else {
            tail.append(chunk);
            if (tail.size() > 8) tail.erase(0, tail.size() - 8);
        }
        return emit(chunk);
    }

    // The tool stopped and waited for, the partial file removed.
    void abandon() {
        if (done) return;
        done = true;
        stop.trigger();
        feed.reset();
        if (reader) (void)reader->join();
        reader.reset();
        child.reset();
        output.reset();
        (void)common::remove_file(compressed());
    }
};

StreamingCompressor::StreamingCompressor(std::unique_ptr<State> state) : state_(std::move(state)) {}

StreamingCompressor::~StreamingCompressor() {
    if (state_) state_->abandon();
}

std::unique_ptr<StreamingCompressor> StreamingCompressor::start(const std::filesystem::path& dir,
                                                               common::Runtime& runtime) {
    std::string tool;
    for (const std::string name : {"pigz", "gzip"}) {
        if (compressor_present(name)) {
            tool = name;
            break;
        }
    }
    if (tool.empty()) return nullptr;

    auto state = std::make_unique<State>();
    state->dir = dir;
    // Made anew, so it gets the mode of a new file.
    (void)common::remove_file(state->compressed());
    auto output = common::OutputFile::create(state->compressed());
    if (!output) return nullptr;
    state->output.emplace(std::move(*output));
    StreamingCompressor compressor(std::move(state));
    State& s = *compressor.state_;

    // A socket rather than a pipe: a tool that has died makes our send fail with EPIPE
    // (MSG_NOSIGNAL) instead of raising SIGPIPE in a process that may not ignore it.
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
    s.feed.reset(fds[0]);
    common::UniqueFd theirs(fds[1]);
    const int buffer = 1 << 20;  // fewer wake-ups per megabyte; the system may give less
    (void)::setsockopt(s.feed.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    auto child = common::ChildProcess::spawn(ProcessOptions{.argv = {tool, "-c", "-n"},
                                                            .stdin_mode = StdinMode::from_fd,
                                                            .stdout_mode = OutputMode::capture,
                                                            .stderr_mode = OutputMode::inherit,
                                                            .stdin_fd = theirs.get(),
                                                            .stop = &s.stop});
    if (!child) return nullptr;
    theirs.reset();
    s.child.emplace(std::move(*child));
    s.started_at = static_cast<uint32_t>(std::time(nullptr));

    State* raw = &s;
    s.reader.emplace(runtime.spawn_blocking([raw] {
        return raw->child->wait_streaming([raw](std::string_view chunk) { return raw->take(chunk); });
    }));
    // Ended already: refused by a runtime that is shutting down, or the tool died at once.
    if (s.reader->ready()) return nullptr;
    return std::make_unique<StreamingCompressor>(std::move(compressor.state_));
}

void StreamingCompressor::write(std::string_view chunk) {
    State& s = *state_;
    while (!s.broken && !chunk.empty()) {
        const ssize_t sent = ::send(s.feed.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno != EINTR) s.broken = true;
            continue;
        }
        chunk.remove_prefix(static_cast<size_t>(sent));
        s.fed += static_cast<uint64_t>(sent);
    }
}

bool StreamingCompressor::finish(common::FileDigests& known) {
    State& s = *state_;
    if (s.done) return false;
    s.feed.reset();  // the end of the stream for the tool
    auto run = s.reader->join();
    s.reader.reset();
    s.child.reset();

    uint32_t trailer_size = 0;
    if (s.tail.size() == 8) {
        for (int i = 0; i < 4; ++i)
            trailer_size |= static_cast<uint32_t>(static_cast<unsigned char>(s.tail[4 + i])) << (8 * i);
    }
    struct stat archive {};
    const bool whole = !s.broken && run && *run && (*run)->status.success() && s.header_done && s.tail.size() == 8 &&
                       trailer_size == static_cast<uint32_t>(s.fed) &&
                       ::lstat((s.dir / layout::kImagesArchive).c_str(), &archive) == 0 && S_ISREG(archive.st_mode) &&
                       static_cast<uint64_t>(archive.st_size) == s.fed;
    if (!whole) {
        s.abandon();
        return false;
    }
    const struct timespec times[2] = {{static_cast<time_t>(s.started_at), 0}, {static_cast<time_t>(s.started_at), 0}};
    (void)::futimens(s.output->fd(), times);
    auto digest = s.hash.hex_digest();
    struct stat written {};
    const bool stamped = ::fstat(s.output->fd(), &written) == 0;
    if (!s.output->close()) {
        s.abandon();
        return false;
    }
    if (digest && stamped) known.remember(written, std::move(*digest));
    s.done = true;
    (void)common::remove_file(s.dir / layout::kImagesArchive);
    return true;
}

}  // namespace baydock::bundle
