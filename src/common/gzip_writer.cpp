// GzipWriter over zlib's deflate; see gzip_writer.hpp.
#include "common/gzip_writer.hpp"

#include <zlib.h>

#include <vector>

namespace baydock::common {

struct GzipWriter::Stream {
    z_stream z{};
    // zlib keeps a pointer to the header until it writes it at the first deflate call.
    gz_header header{};
    bool ready = false;
    OutputFile* output = nullptr;
    Sha256* digest = nullptr;
    std::vector<char> out = std::vector<char>(65536);

    ~Stream() {
        if (ready) deflateEnd(&z);
    }

    std::string error(int code) const { return z.msg ? std::string(z.msg) : std::string(zError(code)); }

    // Drains the compressor until it wants more input (or, finishing, until the end).
    Result<void> pump(int flush) {
        int rc = Z_OK;
        do {
            z.next_out = reinterpret_cast<Bytef*>(out.data());
            z.avail_out = static_cast<uInt>(out.size());
            rc = deflate(&z, flush);
            if (rc == Z_STREAM_ERROR || (rc == Z_BUF_ERROR && flush == Z_FINISH)) return fail(error(rc));
            size_t produced = out.size() - z.avail_out;
            if (produced > 0) {
                if (digest) digest->update(std::string_view(out.data(), produced));
                if (auto written = output->write_all(std::string_view(out.data(), produced)); !written)
                    return fail(written.error());
            }
        } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
        return {};
    }
};

GzipWriter::GzipWriter(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}
GzipWriter::GzipWriter(GzipWriter&&) noexcept = default;
GzipWriter& GzipWriter::operator=(GzipWriter&&) noexcept = default;
GzipWriter::~GzipWriter() = default;

Result<GzipWriter> GzipWriter::create(OutputFile& output, Sha256* digest) {
    auto stream = std::make_unique<Stream>();
    stream->output = &output;
    stream->digest = digest;
    z_stream& z = stream->z;
    // windowBits 15 + 16 asks for a gzip wrapper; memLevel 8 is zlib's default.
    int code = deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    if (code != Z_OK) return fail(stream->error(code));
    stream->ready = true;
    // zlib would record this machine's OS (3, Unix); the header must say "unknown" (255)
    // so the same input gives the same bytes everywhere.
    stream->header.os = 255;
    code = deflateSetHeader(&z, &stream->header);
    if (code != Z_OK) return fail(stream->error(code));
    return GzipWriter(std::move(stream));
}

Result<void> GzipWriter::write(std::string_view bytes) {
    z_stream& z = stream_->z;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    return stream_->pump(Z_NO_FLUSH);
}

Result<void> GzipWriter::finish() { return stream_->pump(Z_FINISH); }

}  // namespace baydock::common
