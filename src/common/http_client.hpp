// The HTTP client on libcurl: one shared connection cache per client and its clones,
// bodies streamed chunk by chunk as they arrive (the memory a transfer holds is bounded
// whatever the body's size), redirects followed, no automatic content decoding, and TLS
// verified against the system trust store (SSL_CERT_FILE / SSL_CERT_DIR, as OpenSSL
// reads them, point elsewhere).
//
// Proxies: with an explicit proxy every request goes through it and the environment is
// not consulted. Without one, the environment decides per request: HTTP_PROXY/http_proxy
// for http URLs, HTTPS_PROXY/https_proxy for https, ALL_PROXY/all_proxy otherwise, and
// NO_PROXY/no_proxy hosts go direct (both cases of every name are honoured).
//
// Error texts are the client's own descriptions (curl's, with the URL where it helps);
// callers put their sentence around them. No text shows user information of a URL.
// Nothing waits without bound: connecting and every silence of the server are limited
// (HttpClientConfig), and the idle limit's text names the URL and the wait:
// "{url}: nothing was received for 60 seconds".
//
// Connections are kept per client (and its clones) in a small pool of curl multi
// handles, one borrowed per transfer: curl documents its shared connection cache as
// unsafe between concurrent threads, while DNS results and TLS sessions are shared
// through one locked curl share.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace baydock::common {

struct ProxySettings {
    std::string url;                      // http:// or https:// URL with a host
    std::optional<std::string> username;  // percent-decoded; sent as basic proxy auth
    std::optional<std::string> password;
};

struct HttpClientConfig {
    std::optional<ProxySettings> proxy;
    // Reaching the server (name lookup, TCP, the TLS handshake, a proxy tunnel) gives up
    // after this long.
    std::chrono::milliseconds connect_timeout{30'000};
    // Once connected, a transfer that receives nothing for this long is given up: a
    // request without an answer, or a body that stops. Time the caller spends between two
    // pieces of the body (while the transfer waits for it) does not count.
    std::chrono::milliseconds idle_timeout{60'000};
    // Every URL of a request, the first and each one a redirect leads to, must be https:
    // a redirect elsewhere is refused before anything is sent to it (the updater: a
    // plaintext hop would hand its request, and what comes back, to the network).
    bool https_only = false;
};

// "404 Not Found", or "599 <unknown status code>" for a code with no standard phrase.
std::string status_text(unsigned status);

// A URL with its user information replaced by "***", for messages that echo it. The
// user information is whatever stands before the last "@" of the authority (the part
// after "scheme://" up to the first "/", "?" or "#"); a text without "://" is taken as
// starting with its authority.
std::string redact_url_credentials(std::string_view url);

// A proxy text as it may be echoed: everything between "scheme://" (or its start) and its
// last "@" becomes "***". Stricter than redact_url_credentials: a proxy text that does
// not parse may hold a "/" inside its password.
std::string redact_proxy_credentials(std::string_view proxy);

// The pieces of an absolute URL, as curl's URL parser reads it.
struct UrlParts {
    std::string scheme;                   // lower case
    std::string host;                     // empty when the URL names none
    std::optional<uint16_t> port;         // as written; none when absent
    std::optional<std::string> username;  // percent-decoded
    std::optional<std::string> password;  // percent-decoded
    std::string without_credentials;      // the whole URL, user information removed
};

// Parses an absolute URL of any scheme; C0 controls and spaces at either end are ignored,
// as the URL standard does. The error is the parser's description
// ("Bad scheme", "Port number was not a decimal number between 0 and 65535", ...).
[[nodiscard]] Result<UrlParts> parse_url(std::string_view text);

class HttpResponse;

class HttpClient {
public:
    [[nodiscard]] static Result<HttpClient> create(HttpClientConfig config = {});

    // Copies share the connection cache; a client may serve several threads at once.
    HttpClient(const HttpClient&) = default;
    HttpClient& operator=(const HttpClient&) = default;
    HttpClient(HttpClient&&) noexcept = default;
    HttpClient& operator=(HttpClient&&) noexcept = default;
    ~HttpClient();

    // Sends the request and returns once the final response's status line and headers
    // have arrived; the body is then read from the response. Errors: no response.
    // Redirects (301, 302, 303, 307, 308) are followed, at most 10, to http and https
    // URLs only (https only with `https_only`), and the environment's proxy is chosen
    // anew for every URL.
    [[nodiscard]] Result<HttpResponse> get(std::string_view url) const;
    [[nodiscard]] Result<HttpResponse> head(std::string_view url) const;

    struct Shared;  // connection cache and settings

private:
    explicit HttpClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
};

class HttpResponse {
public:
    HttpResponse(HttpResponse&&) noexcept;
    HttpResponse& operator=(HttpResponse&&) noexcept;
    ~HttpResponse();

    unsigned status() const;
    bool is_success() const { return status() >= 200 && status() <= 299; }
    // The URL that gave this response (the last one when redirects were followed).
    const std::string& url() const;
    // The announced body length (Content-Length), if any.
    std::optional<uint64_t> content_length() const;
    // The first value of a header of the final response, by case-insensitive name.
    std::optional<std::string> header(std::string_view name) const;

    // No piece is longer than this; while the caller does not ask for the next one,
    // the transfer waits with at most this much of the body held in memory.
    static constexpr size_t kMaxChunkBytes = 256 * 1024;

    // The next piece of the body as it arrives, or nullopt at its end. The view stays
    // valid until the next call. A transfer that breaks off gives the client's error
    // (after the pieces that did arrive). Not for concurrent use of one response.
    [[nodiscard]] Result<std::optional<std::string_view>> next_chunk();
    // The rest of the body, whole (for small documents only): a body announced or found
    // to be longer than `max_bytes` is refused ("{url}: the reply is larger than {} bytes")
    // without holding more than that.
    [[nodiscard]] Result<std::string> read_all(size_t max_bytes);
    // read_all() decoded by the Content-Type charset (decode_with_charset).
    [[nodiscard]] Result<std::string> text(size_t max_bytes);

    struct Transfer;

private:
    friend class HttpClient;
    explicit HttpResponse(std::unique_ptr<Transfer> transfer);
    std::unique_ptr<Transfer> transfer_;
};

}  // namespace baydock::common
