// The external programs ISO mastering runs: the gzip tools that compress images.tar and
// the ISO tools, each found by whether it starts.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/runtime.hpp"
#include "common/sha256.hpp"

namespace baydock::bundle {

// The ISO tools in order of preference.
inline constexpr std::string_view kIsoTools[] = {"xorriso", "genisoimage", "mkisofs"};

// Whether the program can be started at all: it is started with no arguments (output
// discarded) and killed at once. Only "not found" (ENOENT) answers no; any other start
// failure answers yes, so the real run reports it.
bool iso_tool_runs(const std::string& name);

// The first of kIsoTools that runs; none when no tool does.
std::optional<std::string> find_iso_tool();

// Compresses `archive` (the path as the tool gets it) into `compressed` with pigz, else
// gzip, run as "{tool} -c {archive}" with its standard error on ours. Its output is the
// very bytes that "{tool} -f" would write (the header names the archive and carries its
// time); they pass through SHA-256 on their way to `compressed`, whose digest goes into
// `known`, so no later step reads the file again to hash it. As the "-f" run would, the
// new file gets the archive's times and the archive is removed; its mode is the one new
// files get (0666 less the umask), not the archive's. False when
// neither tool is present, both fail or `compressed` cannot be written, so the caller
// falls back to the built-in compressor (and meets a write failure there again, with its
// own text). A tool that is present and cannot be started or waited for is "Failed to run
// {tool}: {os error}".
[[nodiscard]] Result<bool> compress_with_tool(const std::string& archive, const std::filesystem::path& compressed,
                                              common::FileDigests& known);

// images.tar compressed while it is written, for a build that masters an ISO next: the
// tool compress_with_tool would take (pigz, else gzip, by the same version probe) reads
// the bytes from us as docker save streams them, instead of reading the file once it is
// done. The result is byte for byte what that tool's "-f" run makes of an images.tar last
// written when the stream began: the tool runs as "{tool} -c -n" and its stream gets the
// header the "-f" run writes, naming "images.tar" and carrying that moment as its time
// (which images.tar.gz gets as its own times too). The compressed bytes are hashed on
// their way to the file. images.tar.gz is made anew (0666 less the umask). The tool's
// messages go to our standard error.
//
// Fed and finished from one thread; the tool's output is taken on a blocking thread of
// the runtime. Whatever goes wrong, the packing goes on: the archive is then compressed
// by compile_bundle_iso as before.
class StreamingCompressor {
public:
    // None when neither tool is present or can be started, images.tar.gz cannot be
    // created, or the runtime takes no task.
    [[nodiscard]] static std::unique_ptr<StreamingCompressor> start(const std::filesystem::path& dir,
                                                                    common::Runtime& runtime);
    // Unless finished: the tool is stopped and waited for, and the partial images.tar.gz
    // removed.
    ~StreamingCompressor();
    StreamingCompressor(const StreamingCompressor&) = delete;
    StreamingCompressor& operator=(const StreamingCompressor&) = delete;

    // The next bytes of images.tar. Never fails: once the tool has gone, the rest is
    // dropped, and finish() declines.
    void write(std::string_view chunk);

    // Call once images.tar is complete and checked. True when images.tar.gz now holds
    // exactly it: the tool ended with status 0 having been given every byte of images.tar
    // (the count fed is the file's size and the gzip trailer's), and the file was written
    // whole. images.tar is then removed (as the "-f" run removes it) and images.tar.gz's
    // digest goes into `known`. False otherwise, with images.tar.gz removed and images.tar
    // left as it is.
    [[nodiscard]] bool finish(common::FileDigests& known);

    struct State;
    explicit StreamingCompressor(std::unique_ptr<State> state);

private:
    std::unique_ptr<State> state_;
};

}  // namespace baydock::bundle
