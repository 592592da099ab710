// The profile listing's reader of a release archive as it streams from the reply. The
// input's first byte chooses how the rest arrives (bit 0: as it is, else as a tar with its
// header checksums made right and gzipped here; bit 1: an empty piece before every
// piece; bit 2: stored, not deflated), the second byte the size of the pieces, the third
// after how many pieces the download breaks off (0: never).
//
// Whatever the pieces, the reader gives what libarchive gives for the whole body at once:
// the same compose file, or a failure of the same kind. A download that breaks off while
// the reader still pulls is the download's failure, with its own text, never a damaged
// archive or a missing file; only a compose file read to its last byte before that may
// still be given. A compose file that is returned is UTF-8 and at most 16 MiB.
#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/archive_reader.hpp"
#include "common/text.hpp"
#include "fuzz_support.hpp"
#include "main/commands/release_queries.hpp"

namespace {

using namespace baydock;
using fuzz::expect;

constexpr std::string_view kBrokenDownload = "http://127.0.0.1:9/releases/1/orvane-bundle-1.tar.gz: Connection reset";
constexpr size_t kMaxCompose = size_t{16} << 20;

std::string gzipped(std::string_view tar, bool stored) {
    z_stream z{};
    if (deflateInit2(&z, stored ? 0 : 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        fuzz::finding("zlib cannot start");
    std::string out(deflateBound(&z, static_cast<uLong>(tar.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(tar.data()));
    z.avail_in = static_cast<uInt>(tar.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) fuzz::finding("zlib cannot finish");
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// The kind of an answer: its text up to the first ": " (the sentence that names the
// step), the whole text for one without.
std::string kind_of(const Result<std::string>& answer) {
    if (answer) return "ok";
    const std::string& text = answer.error();
    size_t colon = text.find(": ");
    return colon == std::string::npos ? text : text.substr(0, colon);
}

// The same reading over the whole body in memory, as libarchive offers it.
Result<std::string> read_whole(std::string_view body) {
    common::ArchiveReader archive = common::new_archive_reader();
    if (!archive) fuzz::finding("libarchive cannot make a reader");
    archive_read_support_filter_gzip(archive.get());
    archive_read_support_format_tar(archive.get());
    if (archive_read_open_memory(archive.get(), body.data(), body.size()) != ARCHIVE_OK)
        return fail("Failed to read bundle entry: " + common::archive_error_text(archive.get()));
    if (archive_filter_count(archive.get()) < 2 || archive_filter_code(archive.get(), 0) != ARCHIVE_FILTER_GZIP)
        return fail("Failed to read bundle entry: invalid gzip header");
    for (;;) {
        struct archive_entry* entry = nullptr;
        int status = archive_read_next_header(archive.get(), &entry);
        if (status == ARCHIVE_EOF) return fail("docker-compose.yml not found in release bundle");
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
            return fail("Failed to read bundle entry: " + common::archive_error_text(archive.get()));
        const char* path = archive_entry_pathname(entry);
        if (!path) path = archive_entry_pathname_utf8(entry);
        if (!path || !commands::is_bundle_compose_entry(path)) continue;
        // A header that announces more than the bound is refused before any of it is read.
        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > static_cast<la_int64_t>(kMaxCompose))
            return fail("Failed to read docker-compose.yml from bundle: too large");
        std::string content;
        char buffer[16384];
        for (la_ssize_t n; (n = archive_read_data(archive.get(), buffer, sizeof buffer)) != 0;) {
            if (n < 0) return fail("Failed to read docker-compose.yml from bundle: " + common::archive_error_text(archive.get()));
            if (content.size() + static_cast<size_t>(n) > kMaxCompose)
                return fail("Failed to read docker-compose.yml from bundle: too large");
            content.append(buffer, static_cast<size_t>(n));
        }
        if (!common::is_valid_utf8(content)) return fail("Failed to read docker-compose.yml from bundle: not UTF-8");
        return content;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const bool raw = data[0] & 1;
    const bool empty_pieces = data[0] & 2;
    const bool stored = data[0] & 4;
    const size_t piece = 1 + size_t{data[1]} * data[1];
    const size_t break_after = data[2];
    const std::string_view payload = fuzz::as_text(data + 3, size - 3);
    const std::string body = raw ? std::string(payload) : gzipped(fuzz::with_header_checksums(std::string(payload)), stored);

    size_t at = 0;
    size_t pieces = 0;
    bool empty_next = empty_pieces;
    bool broke = false;
    const commands::BodyChunks next_chunk = [&]() -> Result<std::optional<std::string_view>> {
        expect(!broke, "the reader pulled the body again after it broke off");
        if (break_after != 0 && pieces == break_after) {
            broke = true;
            return fail(std::string(kBrokenDownload));
        }
        ++pieces;
        if (empty_next) {
            empty_next = false;
            return std::optional<std::string_view>(std::string_view());
        }
        empty_next = empty_pieces;
        if (at == body.size()) return std::optional<std::string_view>();
        std::string_view out = std::string_view(body).substr(at, piece);
        at += out.size();
        return std::optional<std::string_view>(out);
    };

    auto answer = commands::read_bundle_compose_file(next_chunk);
    if (answer) {
        expect(common::is_valid_utf8(*answer), "a compose file that is not UTF-8");
        expect(answer->size() <= kMaxCompose, "a compose file of {} bytes", answer->size());
    }
    auto whole = read_whole(body);
    if (broke) {
        // libarchive may pull past the compose file's last byte; the file is then whole.
        if (answer) {
            expect(whole && *whole == *answer, "a download that broke off gave a compose file cut short");
            return 0;
        }
        expect(answer.error() == fmt::format("Failed to read bundle for profile discovery: {}", kBrokenDownload),
               "a download that broke off gave {}", answer.error());
        return 0;
    }
    expect(kind_of(answer) == kind_of(whole), "read in pieces of {}: {}; read whole: {}", piece,
           answer ? "a compose file" : answer.error(), whole ? "a compose file" : whole.error());
    if (answer) expect(*answer == *whole, "read in pieces of {}, the compose file differs from the whole read", piece);
    return 0;
}
