// Channel queries and profile discovery against the release server.
#include "main/commands/release_queries.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "bundle/compose_profiles.hpp"
#include "common/http_client.hpp"
#include "common/text.hpp"
#include "pipeline/release_server.hpp"

namespace baydock::commands {

namespace {

constexpr std::string_view COMPOSE_FILE_NAME = "docker-compose.yml";
// The compose file is read whole; a release's is a few kilobytes, and a gzip stream can
// unpack into far more than it weighs.
constexpr size_t MAX_COMPOSE_BYTES = size_t{16} << 20;

Result<std::string> read_pointer(const common::HttpClient& client, std::string_view base, std::string_view file) {
    auto response = client.get(fmt::format("{}/{}", base, file));
    if (!response) return fail(fmt::format("Failed to send query request: {}", response.error()));
    if (!response->is_success())
        return fail(fmt::format("Server returned error status: {}", common::status_text(response->status())));
    auto body = response->text(pipeline::MAX_DIST_TAG_BYTES);
    if (!body) return fail(fmt::format("Failed to read response body: {}", body.error()));
    std::string version(common::trim(*body));
    if (version.empty()) return fail("Version text was empty");
    // The page builds from this text next: a pointer that holds something else (an error
    // page served with 200) is refused here, where it can still be named.
    if (auto ok = pipeline::check_release_version(version); !ok) return fail(ok.error());
    return version;
}

// The requested text trimmed, checked and, for an "@rc" channel, resolved and checked again.
Result<std::string> resolve_requested(const common::HttpClient& client, std::string_view trimmed) {
    if (auto ok = pipeline::check_release_version(trimmed); !ok) return fail(ok.error());
    if (!pipeline::needs_dist_tag(trimmed)) return std::string(trimmed);
    auto resolved = pipeline::resolve_dist_tag(client, trimmed);
    if (!resolved) return fail(resolved.error());
    if (auto ok = pipeline::check_release_version(*resolved); !ok) return fail(ok.error());
    return resolved;
}

Result<std::string> probe_version(const common::HttpClient& client, std::string_view requested) {
    std::string_view trimmed = common::trim(requested);
    if (trimmed.empty()) return fail("Version string cannot be empty");
    auto version = resolve_requested(client, trimmed);
    if (!version) return fail(version.error());
    auto response = client.head(pipeline::release_archive_url(pipeline::release_base_url(), *version));
    if (!response) return fail(fmt::format("Connection error: {}", response.error()));
    if (!response->is_success())
        return fail(fmt::format("Version {} not found or inaccessible (HTTP {})", *version,
                                common::status_text(response->status())));
    return version;
}

// libarchive pulls the reply's body through this, one chunk at a time; an HTTP failure is
// kept so that it is not mistaken for a damaged archive.
struct BodySource {
    common::HttpResponse* response = nullptr;
    std::optional<std::string> http_error;
};

la_ssize_t read_body(struct archive* archive, void* data, const void** buffer) {
    auto* source = static_cast<BodySource*>(data);
    for (;;) {
        auto chunk = source->response->next_chunk();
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

struct ArchiveCloser {
    void operator()(struct archive* a) const { archive_read_free(a); }
};

std::string archive_error(struct archive* archive) {
    const char* text = archive_error_string(archive);
    return text ? text : "unknown archive error";
}

// The whole compose file of the archive, or the command's error text.
Result<std::string> read_compose_entry(common::HttpResponse& response) {
    std::unique_ptr<struct archive, ArchiveCloser> archive(archive_read_new());
    if (!archive) return fail("Failed to read bundle entry: out of memory");
    archive_read_support_filter_gzip(archive.get());
    archive_read_support_format_tar(archive.get());
    BodySource source{&response};
    auto body_failed = [&]() -> Result<std::string> {
        return fail(fmt::format("Failed to read bundle for profile discovery: {}", *source.http_error));
    };

    if (archive_read_open(archive.get(), &source, nullptr, read_body, nullptr) != ARCHIVE_OK) {
        if (source.http_error) return body_failed();
        return fail(fmt::format("Failed to read bundle entry: {}", archive_error(archive.get())));
    }
    // The release archive is a gzip stream; libarchive would also take a bare tar.
    if (archive_filter_count(archive.get()) < 2 || archive_filter_code(archive.get(), 0) != ARCHIVE_FILTER_GZIP)
        return fail("Failed to read bundle entry: invalid gzip header");

    for (;;) {
        struct archive_entry* entry = nullptr;
        int status = archive_read_next_header(archive.get(), &entry);
        if (status == ARCHIVE_EOF) return fail("docker-compose.yml not found in release bundle");
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
            if (source.http_error) return body_failed();
            return fail(fmt::format("Failed to read bundle entry: {}", archive_error(archive.get())));
        }
        const char* path = archive_entry_pathname(entry);
        if (!path) path = archive_entry_pathname_utf8(entry);
        if (!path || !is_bundle_compose_entry(path)) continue;

        std::string content;
        char buffer[64 * 1024];
        for (;;) {
            la_ssize_t n = archive_read_data(archive.get(), buffer, sizeof buffer);
            if (n == 0) break;
            if (n < 0) {
                // The body is read as the entry is: a download that breaks off here is
                // still the download's failure, not the entry's.
                if (source.http_error) return body_failed();
                return fail(fmt::format("Failed to read docker-compose.yml from bundle: {}",
                                        archive_error(archive.get())));
            }
            if (static_cast<size_t>(n) > MAX_COMPOSE_BYTES - content.size())
                return fail(fmt::format("Failed to read docker-compose.yml from bundle: the file is larger than {} bytes",
                                        MAX_COMPOSE_BYTES));
            content.append(buffer, static_cast<size_t>(n));
        }
        if (!common::is_valid_utf8(content))
            return fail("Failed to read docker-compose.yml from bundle: stream did not contain valid UTF-8");
        return content;
    }
}

}  // namespace

std::optional<std::string_view> channel_pointer_file(std::string_view channel) {
    if (channel == "stable") return "latest-stable.txt";
    if (channel == "latest") return "latest.txt";
    if (channel == "beta") return "latest-beta.txt";
    if (channel == "dev") return "latest-dev.txt";
    return std::nullopt;
}

Result<std::vector<std::string>> query_releases(const std::string& channel,
                                                const std::optional<std::string>& custom_version,
                                                const std::optional<std::string>& proxy) {
    std::string base = pipeline::release_base_url();
    auto client = pipeline::build_http_client(proxy);
    if (!client) return fail(client.error());

    Result<std::string> version;
    if (auto pointer = channel_pointer_file(channel)) {
        version = read_pointer(*client, base, *pointer);
    } else if (channel == "custom") {
        if (!custom_version) return fail("No custom version string provided");
        version = probe_version(*client, *custom_version);
    } else {
        version = probe_version(*client, channel);
    }
    if (!version) return fail(version.error());
    return std::vector<std::string>{std::move(*version)};
}

Result<std::vector<std::string>> list_profiles(const std::string& version, const std::optional<std::string>& proxy) {
    auto client = pipeline::build_http_client(proxy);
    if (!client) return fail(client.error());
    std::string_view trimmed = common::trim(version);
    if (trimmed.empty()) return fail("Version cannot be empty");
    auto resolved = resolve_requested(*client, trimmed);
    if (!resolved) return fail(resolved.error());

    auto response = client->get(pipeline::release_archive_url(pipeline::release_base_url(), *resolved));
    if (!response) return fail(fmt::format("Failed to download bundle for profile discovery: {}", response.error()));
    if (!response->is_success())
        return fail(fmt::format("Bundle for {} is not available (HTTP {})", *resolved,
                                common::status_text(response->status())));
    auto compose = read_compose_entry(*response);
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
    return last == COMPOSE_FILE_NAME && components < 3;
}

}  // namespace baydock::commands
