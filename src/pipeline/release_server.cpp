// Release server access: base URL, client with its proxy rules, URL layout, dist tags.
#include "pipeline/release_server.hpp"

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "bundle/layout.hpp"
#include "common/text.hpp"

namespace baydock::pipeline {

namespace {

// Strips every byte from 0x00 to 0x20 (control characters and the space) from both ends; bytes
// above that, DEL and multi-byte UTF-8 included, stay, so "\t host:3128\n" becomes "host:3128".
std::string_view url_trim(std::string_view text) {
    auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!text.empty() && c0_or_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && c0_or_space(text.back())) text.remove_suffix(1);
    return text;
}


}  // namespace

// Read on every call. A value that is valid UTF-8 is trimmed and loses all its trailing slashes,
// so "…/mirror//" yields "…/mirror"; a value left empty by that, or invalid UTF-8, falls back to
// kDefaultReleaseBaseUrl.
std::string release_base_url() {
    const char* value = std::getenv("OV_RELEASE_BASE_URL");
    if (value && common::is_valid_utf8(value)) {
        std::string_view base = common::trim(value);
        while (base.ends_with('/')) base.remove_suffix(1);
        if (!base.empty()) return std::string(base);
    }
    return std::string(kDefaultReleaseBaseUrl);
}

// Error texts quote `shown`, the redacted form, never the raw text, so a password given in the
// proxy URL is not repeated back.
Result<common::ProxySettings> parse_proxy(std::string_view text) {
    std::string_view trimmed = url_trim(text);
    std::string shown = common::redact_proxy_credentials(trimmed);
    auto parsed = common::parse_url(trimmed);
    // Only a text without "://" is retried: put in front of "http://proxy:99999", the
    // prefix would make a proxy at the host "http" out of a typing error.
    if ((!parsed || parsed->host.empty()) && trimmed.find("://") == std::string_view::npos) {
        auto retried = common::parse_url(fmt::format("http://{}", trimmed));
        if (retried && !retried->host.empty()) parsed = std::move(retried);
    }
    if (!parsed) return fail(fmt::format("`{}`: {}", shown, parsed.error()));
    if (parsed->host.empty()) return fail(fmt::format("`{}`: the URL names no host", shown));
    if (parsed->scheme != "http" && parsed->scheme != "https")
        return fail(fmt::format("`{}`: the scheme `{}` is not http or https", shown, parsed->scheme));

    // Credentials are kept apart from the URL only when a password is present; the username then
    // defaults to "". A username given without a password is dropped.
    common::ProxySettings settings{.url = parsed->without_credentials};
    if (parsed->password) {
        settings.username = parsed->username.value_or("");
        settings.password = parsed->password;
    }
    return settings;
}

// An unset or blank variable gives `fallback`. Anything else must be plain decimal digits from 1
// to 86400: "90" gives 90 s, while "0", "+5", "30s" and a number too large for unsigned all fail.
Result<std::chrono::seconds> timeout_setting(const char* variable, std::chrono::seconds fallback) {
    const char* raw = std::getenv(variable);
    std::string_view value = raw ? common::trim(raw) : std::string_view();
    if (value.empty()) return fallback;
    constexpr unsigned kMaxSeconds = 86400;
    unsigned seconds = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (ec != std::errc{} || end != value.data() + value.size() || seconds < 1 || seconds > kMaxSeconds)
        return fail(fmt::format("{} must be a whole number of seconds from 1 to {}, not {}", variable, kMaxSeconds,
                                common::debug_quoted(common::lossy_utf8(value))));
    return std::chrono::seconds(seconds);
}

// A proxy that is blank after trimming means no proxy. Both timeout variables are read again each
// time a client is built, and a bad value fails the build instead of falling back.
Result<common::HttpClient> build_http_client(const std::optional<std::string>& proxy) {
    common::HttpClientConfig config;
    if (proxy && !common::trim(*proxy).empty()) {
        auto settings = parse_proxy(*proxy);
        if (!settings) return fail(fmt::format("Invalid proxy URL: {}", settings.error()));
        config.proxy = std::move(*settings);
    }
    auto connect = timeout_setting("OV_HTTP_CONNECT_TIMEOUT_SECS", kDefaultConnectTimeout);
    if (!connect) return fail(fmt::format("Failed to build HTTP client: {}", connect.error()));
    auto idle = timeout_setting("OV_HTTP_IDLE_TIMEOUT_SECS", kDefaultIdleTimeout);
    if (!idle) return fail(fmt::format("Failed to build HTTP client: {}", idle.error()));
    config.connect_timeout = *connect;
    config.idle_timeout = *idle;
    auto client = common::HttpClient::create(std::move(config));
    if (!client) return fail(fmt::format("Failed to build HTTP client: {}", client.error()));
    return client;
}

// JSON decoder for DistTag, used by parse_as in resolve_dist_tag; the record must carry a
// "version" field.
common::json::Decoded decode(const common::json::Value& value, DistTag& out) {
    const common::json::Field fields[] = {common::json::required("version", out.version)};
    return common::json::read_record(value, "struct DistTag", fields);
}

// Only names ending in "@rc", such as "stable@rc", are looked up through a dist tag; any other
// version is used as written.
bool needs_dist_tag(std::string_view trimmed) { return trimmed.size() >= 3 && trimmed.ends_with("@rc"); }

Result<std::string> resolve_dist_tag(const common::HttpClient& client, std::string_view requested) {
    std::string url = dist_tag_url(release_base_url(), requested);
    auto response = client.get(url);
    if (!response) return fail(fmt::format("Failed to fetch dist-tag URL: {}", response.error()));
    if (!response->is_success())
        return fail(fmt::format("RC candidate '{}' not found or inaccessible (HTTP {})", requested,
                                common::status_text(response->status())));

    auto body = response->read_all(kMaxDistTagBytes);
    if (!body) return fail(fmt::format("Failed to parse dist-tag JSON: {}", body.error()));
    auto tag = common::json::parse_as<DistTag>(*body);
    if (!tag) return fail(fmt::format("Failed to parse dist-tag JSON: {}", tag.error()));

    std::string resolved(common::trim(tag->version));
    if (resolved.empty()) return fail("Resolved version from dist-tag was empty");
    if (resolved.find("-rc") == std::string::npos)
        return fail(fmt::format("RC candidate '{}' contains an invalid version: {}", requested, resolved));
    return resolved;
}

// The requested text is checked before it becomes part of the dist-tag URL. The resolved version
// is checked again because it goes into URLs and the archive's file name next.
Result<std::string> resolve_release_version(const common::HttpClient& client, std::string_view trimmed) {
    if (auto ok = check_release_version(trimmed); !ok) return fail(ok.error());
    if (!needs_dist_tag(trimmed)) return std::string(trimmed);
    auto resolved = resolve_dist_tag(client, trimmed);
    if (!resolved) return fail(resolved.error());
    if (auto ok = check_release_version(*resolved); !ok) return fail(ok.error());
    return resolved;
}

// Fetches "{base}/{file}" and takes its trimmed text, read up to kMaxDistTagBytes, as a version.
Result<std::string> read_channel_pointer(const common::HttpClient& client, std::string_view file) {
    auto response = client.get(fmt::format("{}/{}", release_base_url(), file));
    if (!response) return fail(fmt::format("Failed to send query request: {}", response.error()));
    if (!response->is_success())
        return fail(fmt::format("Server returned error status: {}", common::status_text(response->status())));
    auto body = response->text(kMaxDistTagBytes);
    if (!body) return fail(fmt::format("Failed to read response body: {}", body.error()));
    std::string version(common::trim(*body));
    if (version.empty()) return fail("Version text was empty");
    // The page builds from this text next: a pointer that holds something else (an error
    // page served with 200) is refused here, where it can still be named.
    if (auto ok = check_release_version(version); !ok) return fail(ok.error());
    return version;
}

// Resolves the version, then sends only a HEAD for the archive URL. The archive is not downloaded;
// a non-2xx status names the resolved version.
Result<std::string> probe_release_version(const common::HttpClient& client, std::string_view requested) {
    std::string_view trimmed = common::trim(requested);
    if (trimmed.empty()) return fail("Version string cannot be empty");
    auto version = resolve_release_version(client, trimmed);
    if (!version) return fail(version.error());
    auto response = client.head(release_archive_url(release_base_url(), *version));
    if (!response) return fail(fmt::format("Connection error: {}", response.error()));
    if (!response->is_success())
        return fail(fmt::format("Version {} not found or inaccessible (HTTP {})", *version,
                                common::status_text(response->status())));
    return version;
}

std::string dist_tag_url(std::string_view base, std::string_view tag) {
    return fmt::format("{}/dist-tags/{}.json", base, tag);
}

// The archive's file name comes from bundle::layout, the same name download_release_bundle saves
// it under.
std::string release_archive_url(std::string_view base, std::string_view version) {
    return fmt::format("{}/releases/{}/{}", base, version, bundle::layout::release_archive_name(version));
}

std::string image_digests_url(std::string_view base, std::string_view version) {
    return fmt::format("{}/releases/{}/image-digests.tsv", base, version);
}

// The first character must be an ASCII letter or digit; the rest may also be + - . @ _. So
// "1.2.0-rc.1" and "stable@rc" pass, while "../x", "a/b", ".1" and "" fail.
bool is_release_version(std::string_view text) {
    if (text.empty() || !common::is_ascii_alnum(text.front())) return false;
    for (char c : text.substr(1)) {
        if (!common::is_ascii_alnum(c) && c != '+' && c != '-' && c != '.' && c != '@' && c != '_') return false;
    }
    return true;
}

// check_release_version is applied to the requested text, to a dist tag's result and to a channel
// pointer's text.
Result<void> check_release_version(std::string_view version) {
    if (is_release_version(version)) return {};
    return fail(
        fmt::format("Version `{}` is not a release version (letters, digits and . _ @ + - only)", version));
}

}  // namespace baydock::pipeline
