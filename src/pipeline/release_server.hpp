// Release server access: where the server is, how an HTTP client reaches it (proxies),
// the URLs of what it publishes, and the release-candidate dist tags it keeps.
//
// Nothing here caches or logs; every failure is one finished sentence. No text shows a
// proxy password: a proxy URL that is echoed has its user information as "***".
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/http_client.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace baydock::pipeline {

// The release server when OV_RELEASE_BASE_URL does not name one. A reserved example
// host: the maker's real server is not known to this project.
inline constexpr std::string_view kDefaultReleaseBaseUrl = "https://releases.orvane.example";

// OV_RELEASE_BASE_URL without white space at both ends and without any trailing "/";
// kDefaultReleaseBaseUrl when it is unset, not valid UTF-8, or nothing is left.
// Read anew on every call.
std::string release_base_url();

// The time limits of every release server request, in whole seconds, from the
// environment: OV_HTTP_CONNECT_TIMEOUT_SECS (reaching the server; default 30) and
// OV_HTTP_IDLE_TIMEOUT_SECS (a transfer that receives nothing; default 60). Unset or
// blank gives the default; anything but a whole number from 1 to 86400 is refused.
inline constexpr std::chrono::seconds kDefaultConnectTimeout{30};
inline constexpr std::chrono::seconds kDefaultIdleTimeout{60};
[[nodiscard]] Result<std::chrono::seconds> timeout_setting(const char* variable, std::chrono::seconds fallback);

// The largest documents read whole from the server: a dist tag (and a channel pointer
// file), and the standalone image list.
inline constexpr size_t kMaxDistTagBytes = size_t{1} << 20;
inline constexpr size_t kMaxImageListBytes = size_t{16} << 20;

// An explicit proxy text as the client's proxy: an http or https URL with a host. A text
// without "://" that is not such a URL (a bare host:port) is tried once more with
// "http://" in front; when that fails too, the first error stands. A password in the URL makes its percent-decoded user name and
// password the basic proxy authorization. The error is the description that
// "Invalid proxy URL: {}" carries.
[[nodiscard]] Result<common::ProxySettings> parse_proxy(std::string_view text);

// A client for the release server. With a proxy text that is not blank, every request
// goes through that proxy and the environment's proxy settings are not consulted;
// without one, the environment's apply. The time limits are read anew on every call.
// Errors: "Invalid proxy URL: {}", "Failed to build HTTP client: {}" (a bad time limit
// setting among them).
[[nodiscard]] Result<common::HttpClient> build_http_client(const std::optional<std::string>& proxy);

// The dist-tag document: {"version": "..."}; other keys are ignored.
struct DistTag {
    std::string version;
};

common::json::Decoded decode(const common::json::Value& value, DistTag& out);

// True when a trimmed version text names a release-candidate channel ("stable@rc"):
// it ends with exactly "@rc" (case matters) and is at least three characters long.
bool needs_dist_tag(std::string_view trimmed);

// Resolves a trimmed channel text ending in "@rc" through its dist tag on the server at
// release_base_url(). Blocks on the network; may run on any worker thread.
[[nodiscard]] Result<std::string> resolve_dist_tag(const common::HttpClient& client, std::string_view requested);

// A trimmed, non-empty version text as the release it names: checked with
// check_release_version and, when it is a dist tag, resolved and the result checked too.
// Every version that reaches a URL or a file name comes through here.
[[nodiscard]] Result<std::string> resolve_release_version(const common::HttpClient& client, std::string_view trimmed);

// The version that a channel pointer file (`file`, below release_base_url()) names, as it
// is: "Failed to send query request: {}", "Server returned error status: {}", "Failed to
// read response body: {}", "Version text was empty", or check_release_version's text.
[[nodiscard]] Result<std::string> read_channel_pointer(const common::HttpClient& client, std::string_view file);

// The release a version text names (trimmed; resolved as resolve_release_version does),
// once a HEAD of its bundle archive succeeded: "Version string cannot be empty",
// "Connection error: {}", "Version {} not found or inaccessible (HTTP {})".
[[nodiscard]] Result<std::string> probe_release_version(const common::HttpClient& client, std::string_view requested);

// The server's URL layout. Arguments are inserted as they are: nothing is escaped.
std::string dist_tag_url(std::string_view base, std::string_view tag);
std::string release_archive_url(std::string_view base, std::string_view version);
std::string image_digests_url(std::string_view base, std::string_view version);

// A release version: an ASCII letter or digit, then ASCII letters, digits and "+ - . @ _"
// (so it is safe as a file name and inside a URL path).
bool is_release_version(std::string_view text);
// The same rule with its message: "Version `{}` is not a release version (letters,
// digits and . _ @ + - only)".
[[nodiscard]] Result<void> check_release_version(std::string_view version);

}  // namespace baydock::pipeline
