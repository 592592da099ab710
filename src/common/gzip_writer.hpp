// A gzip stream written through zlib into an open output file: the built-in compressor
// for when neither pigz nor gzip runs. Bytes go in as they come; memory stays fixed.
#pragma once

#include <memory>
#include <string_view>

#include "common/fs.hpp"
#include "common/result.hpp"
#include "common/sha256.hpp"

namespace baydock::common {

// Level 6 with a fixed header (no name, time 0, OS "unknown"), so the same input gives
// the same bytes on every machine. Errors are zlib's text, or the file's when a write
// fails. Not for concurrent use.
class GzipWriter {
public:
    // The writer borrows `output` and `digest`, which must outlive it; every compressed
    // byte goes through `digest`, when given, on its way to the file.
    [[nodiscard]] static Result<GzipWriter> create(OutputFile& output, Sha256* digest = nullptr);

    GzipWriter(GzipWriter&&) noexcept;
    GzipWriter& operator=(GzipWriter&&) noexcept;
    ~GzipWriter();

    // Compresses `bytes`; what zlib has ready is written to the file.
    [[nodiscard]] Result<void> write(std::string_view bytes);
    // Ends the stream: the rest of the compressed bytes and the gzip trailer. The file
    // itself stays open (its close is the caller's).
    [[nodiscard]] Result<void> finish();

private:
    struct Stream;
    explicit GzipWriter(std::unique_ptr<Stream> stream);
    std::unique_ptr<Stream> stream_;
};

}  // namespace baydock::common
