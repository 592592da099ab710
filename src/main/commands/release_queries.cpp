// Channel queries and profile discovery against the release server.
#include "main/commands/release_queries.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "bundle/bundle_file.hpp"
#include "bundle/compose_profiles.hpp"
#include "bundle/layout.hpp"
#include "common/archive_reader.hpp"
#include "common/http_client.hpp"
#include "common/text.hpp"
#include "pipeline/release_server.hpp"

namespace baydock::commands {

namespace {

// libarchive pulls the reply's body through this, one chunk at a time; an HTTP failure is
// kept so that it is not mistaken for a damaged archive.
struct BodySource {
    const BodyChunks* next_chunk = nullptr;
    std::optional<std::string> http_error;
};

la_ssize_t read_body(struct archive* archive, void* data, const void** buffer) {
    auto* source = static_cast<BodySource*>(data);
    for (;;) {
        auto chunk = (*source->next_chunk)();
        if (!chunk) {
            source->http_error = chunk.error();
            archive_set_error(archive, EIO, "%s", chunk.error().c_str());
            return -1;
        }
        if (!*chunk) return 0;
        if ((*chunk)->empty()) continue;  // 0 would read as the end of the body
        *buffer = (*chunk)->data();
        return static_cast<la_ssize_t>((*chunk)->size());
    }
}

// libarchive's gzip filter fails without a word only where the stream ends inside a
// member's header or trailer: it ended early.
constexpr std::string_view kStreamEndedEarly = "truncated gzip input";

// The compose file as libarchive reads it from `source`, or what stopped it.
Result<std::string> read_compose_entry(struct archive* archive, BodySource& source) {
    if (archive_read_open(archive, &source, nullptr, read_body, nullptr) != ARCHIVE_OK) {
        return fail(fmt::format("Failed to read bundle entry: {}",
                                common::archive_error_text(archive, kStreamEndedEarly)));
    }
    // The release archive is a gzip stream; libarchive would also take a bare tar.
    if (archive_filter_count(archive) < 2 || archive_filter_code(archive, 0) != ARCHIVE_FILTER_GZIP)
        return fail("Failed to read bundle entry: invalid gzip header");

    for (;;) {
        struct archive_entry* entry = nullptr;
        int status = archive_read_next_header(archive, &entry);
        if (status == ARCHIVE_EOF) return fail("docker-compose.yml not found in release bundle");
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
            return fail(fmt::format("Failed to read bundle entry: {}",
                                    common::archive_error_text(archive, kStreamEndedEarly)));
        }
        const char* path = archive_entry_pathname(entry);
        if (!path) path = archive_entry_pathname_utf8(entry);
        if (!path || !is_bundle_compose_entry(path)) continue;
        // Read whole, as the pipeline reads the unpacked file, and bounded alike: a gzip
        // stream can unpack into far more than it weighs.
        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0 &&
            static_cast<uint64_t>(archive_entry_size(entry)) > bundle::kMaxBundleFileBytes)
            return fail(fmt::format("Failed to read docker-compose.yml from bundle: {}",
                                    bundle::too_large_text(bundle::layout::kComposeFile,
                                                           static_cast<uint64_t>(archive_entry_size(entry)))));

        std::string content;
        char buffer[64 * 1024];
        for (;;) {
            la_ssize_t n = archive_read_data(archive, buffer, sizeof buffer);
            if (n == 0) break;
            if (n < 0) {
                return fail(fmt::format("Failed to read docker-compose.yml from bundle: {}",
                                        common::archive_error_text(archive, kStreamEndedEarly)));
            }
            if (static_cast<size_t>(n) > bundle::kMaxBundleFileBytes - content.size())
                return fail(fmt::format(
                    "Failed to read docker-compose.yml from bundle: docker-compose.yml is larger than the {} bytes a "
                    "bundle file may have",
                    bundle::kMaxBundleFileBytes));
            content.append(buffer, static_cast<size_t>(n));
        }
        if (!common::is_valid_utf8(content))
            return fail("Failed to read docker-compose.yml from bundle: stream did not contain valid UTF-8");
        return content;
    }
}

}  // namespace

Result<std::string> read_bundle_compose_file(const BodyChunks& next_chunk) {
    common::ArchiveReader archive = common::new_archive_reader();
    if (!archive) return fail("Failed to read bundle entry: out of memory");
    archive_read_support_filter_gzip(archive.get());
    archive_read_support_format_tar(archive.get());
    BodySource source{&next_chunk};
    auto compose = read_compose_entry(archive.get(), source);
    // A body that broke off while libarchive read it is the download's failure, whatever
    // libarchive made of the bytes it had: a damaged entry, a tar that looks complete
    // where a gzip member ended, a compose file cut short or read ahead of.
    if (!compose && source.http_error)
        return fail(fmt::format("Failed to read bundle for profile discovery: {}", *source.http_error));
    return compose;
}

std::optional<std::string_view> channel_pointer_file(std::string_view channel) {
    if (channel == "stable") return "latest-stable.txt";
    if (channel == "latest") return "latest.txt";
    if (channel == "beta") return "latest-beta.txt";
    if (channel == "dev") return "latest-dev.txt";
    return std::nullopt;
}

Result<std::vector<std::string>> query_releases(const QueryReleasesArgs& request) {
    auto client = pipeline::build_http_client(request.proxy);
    if (!client) return fail(client.error());

    Result<std::string> version;
    if (auto pointer = channel_pointer_file(request.channel)) {
        version = pipeline::read_channel_pointer(*client, *pointer);
    } else if (request.channel == "custom") {
        if (!request.custom_version) return fail("No custom version string provided");
        version = pipeline::probe_release_version(*client, *request.custom_version);
    } else {
        version = pipeline::probe_release_version(*client, request.channel);
    }
    if (!version) return fail(version.error());
    return std::vector<std::string>{std::move(*version)};
}

Result<std::vector<std::string>> list_profiles(const ListProfilesArgs& request) {
    auto client = pipeline::build_http_client(request.proxy);
    if (!client) return fail(client.error());
    std::string_view trimmed = common::trim(request.version);
    if (trimmed.empty()) return fail("Version cannot be empty");
    auto resolved = pipeline::resolve_release_version(*client, trimmed);
    if (!resolved) return fail(resolved.error());

    auto response = client->get(pipeline::release_archive_url(pipeline::release_base_url(), *resolved));
    if (!response) return fail(fmt::format("Failed to download bundle for profile discovery: {}", response.error()));
    if (!response->is_success())
        return fail(fmt::format("Bundle for {} is not available (HTTP {})", *resolved,
                                common::status_text(response->status())));
    auto compose = read_bundle_compose_file([&] { return response->next_chunk(); });
    if (!compose) return fail(compose.error());
    return bundle::list_compose_profiles(*compose);
}

bool is_bundle_compose_entry(std::string_view path) {
    size_t components = 0;
    std::string_view last;
    size_t i = 0;
    if (path.starts_with('/')) {
        ++components;
        last = "/";
    }
    bool first_piece = !path.starts_with('/');
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        if (i == path.size()) break;
        size_t end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        std::string_view piece = path.substr(i, end - i);
        i = end;
        // Only a "." that opens a relative path is a component of its own.
        if (piece == "." && !first_piece) continue;
        first_piece = false;
        ++components;
        last = piece;
    }
    return last == bundle::layout::kComposeFile && components < 3;
}

}  // namespace baydock::commands
