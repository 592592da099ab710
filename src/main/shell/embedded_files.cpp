// Lookup and decompression of the compiled-in files, and the page protocol's answers.
#include "main/shell/embedded_files.hpp"

#include <brotli/decode.h>

#include <fmt/format.h>

namespace baydock::shell {

// Scans the table in order and returns the first entry whose path equals `path` byte for byte, so
// "/Index.html" or "/index.html?x" find nothing.
const EmbeddedFile* find_file(std::span<const EmbeddedFile> table, std::string_view path) {
    for (const auto& file : table)
        if (file.path == path) return &file;
    return nullptr;
}

Result<std::string> unpack(const EmbeddedFile& file) {
    // The buffer is sized to the recorded decompressed size up front; `size` goes in as the room
    // available and comes back as the number of bytes written.
    std::string out(file.size, '\0');
    size_t size = out.size();
    // The exact output size is recorded, so one call decodes the whole stream; a stream
    // that wants more room or ends early is damaged.
    auto status = BrotliDecoderDecompress(file.packed_size, file.packed, &size, reinterpret_cast<uint8_t*>(out.data()));
    if (status != BROTLI_DECODER_RESULT_SUCCESS || size != file.size)
        return fail(fmt::format("the embedded file {} is damaged", file.path));
    return out;
}

namespace {

// The value of one hex digit in either case: 'F' and 'f' both give 15. -1 marks a character that
// is not a hex digit.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Replaces each %XX whose two characters are hex digits with that byte, so "/a%20b.js" becomes "/a
// b.js". A '%' without two hex digits after it, as in "%zz" or a trailing "%4", is kept as
// written.
std::string percent_decoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

}  // namespace

PageResponse page_response(std::span<const EmbeddedFile> table, std::string_view request_path) {
    // Cuts at the first '?' or '#', so "/?v=2" becomes "/", which then stands for "/index.html".
    // The decoded path is only ever matched exactly against the table.
    std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
    std::string decoded = percent_decoded(path);
    if (decoded.empty() || decoded == "/") decoded = "/index.html";
    if (const EmbeddedFile* file = find_file(table, decoded)) {
        if (auto body = unpack(*file)) return {200, std::string(file->content_type), std::move(*body)};
    }
    // A file that fails to unpack gets the same 404 as one the table does not have.
    return {404, "text/plain; charset=utf-8", "404 Not Found\n"};
}

std::string content_security_policy(std::string_view page_origin, std::string_view analytics_origin) {
    std::string connect = std::string(page_origin);
    if (!analytics_origin.empty()) connect += fmt::format(" {}", analytics_origin);
    return fmt::format(
        "default-src 'none'; script-src {0}; style-src {0}; img-src {0}; font-src {0}; connect-src {1}; "
        "manifest-src {0}; media-src {0}; frame-src 'none'; object-src 'none'; worker-src 'none'; "
        "base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
        page_origin, connect);
}

}  // namespace baydock::shell
