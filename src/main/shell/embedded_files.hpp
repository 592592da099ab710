// The files compiled into the desktop program: the page it shows and the shell's own
// resources (the bridge script, the window icons), each stored Brotli-compressed in a
// table that pack_files generates at build time. Nothing of either is read from disk.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace baydock::shell {

struct EmbeddedFile {
    std::string_view path;          // "/index.html", "/assets/index-3f2a.js"
    std::string_view content_type;  // fixed at build time from the extension
    const unsigned char* packed;    // Brotli stream
    size_t packed_size;
    size_t size;                    // once decompressed
};

namespace generated {
std::span<const EmbeddedFile> page_files();
std::span<const EmbeddedFile> shell_files();
}  // namespace generated

// The file stored at exactly `path`, or nothing.
const EmbeddedFile* find_file(std::span<const EmbeddedFile> table, std::string_view path);

// The file's bytes. Fails only for a table entry that does not decode to its recorded
// size, which a build of the program cannot produce.
[[nodiscard]] Result<std::string> unpack(const EmbeddedFile& file);

// What the page's asset protocol answers for one request path.
struct PageResponse {
    unsigned status = 200;  // 200, or 404 for a path the page does not have
    std::string content_type;
    std::string body;
};

// "/" and "" stand for "/index.html"; a query or fragment is ignored and %XX escapes are
// decoded. Unknown paths get a short 404 text.
PageResponse page_response(std::span<const EmbeddedFile> table, std::string_view request_path);

// The content security policy sent with every page response: the page may load scripts,
// styles, images, fonts and connections from the program's own origin only, plus
// connections to the analytics origin when one is set. No frames, objects, forms or
// <base> elsewhere.
std::string content_security_policy(std::string_view page_origin, std::string_view analytics_origin);

}  // namespace baydock::shell
