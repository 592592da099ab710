// The HTTP client on libcurl: one easy handle per request, driven through a pooled multi
// handle so the caller pulls the body at its own pace.
#include "common/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/stop.hpp"
#include "common/text.hpp"

namespace baydock::common {

namespace {

constexpr int kMaxRedirects = 10;
constexpr size_t kIdleMultiHandles = 8;

std::once_flag curl_global_once;
CURLcode curl_global_result = CURLE_OK;

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// curl's short description, plus the detail its error buffer holds when it says more.
std::string describe_curl_error(CURLcode code, const char* error_buffer) {
    std::string text = curl_easy_strerror(code);
    std::string_view detail = error_buffer ? trim_ascii(error_buffer) : std::string_view{};
    if (!detail.empty() && detail != text) text += fmt::format(" ({})", detail);
    return text;
}

// "60 seconds", "1 second", "1500 ms".
std::string wait_text(std::chrono::milliseconds wait) {
    auto ms = wait.count();
    if (ms % 1000 != 0) return fmt::format("{} ms", ms);
    return ms == 1000 ? "1 second" : fmt::format("{} seconds", ms / 1000);
}

std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (value && *value) return std::string(value);
    return std::nullopt;
}

// The first non-empty value of the lower-case name, then of the upper-case one: the
// order curl and most of the Unix tools follow.
std::optional<std::string> env_either(const char* lower, const char* upper) {
    if (auto value = env_value(lower)) return value;
    return env_value(upper);
}

struct CurlUrl {
    CURLU* handle = curl_url();
    CurlUrl() = default;
    CurlUrl(const CurlUrl&) = delete;
    CurlUrl& operator=(const CurlUrl&) = delete;
    ~CurlUrl() { curl_url_cleanup(handle); }

    std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
        char* out = nullptr;
        if (curl_url_get(handle, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
        std::string value(out);
        curl_free(out);
        return value;
    }
};

// The scheme of a URL text, lower case, or "" when it has none we can read.
std::string url_scheme(std::string_view url) {
    CurlUrl u;
    std::string text(url);
    if (!u.handle || curl_url_set(u.handle, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return "";
    return ascii_lower(u.get(CURLUPART_SCHEME).value_or(""));
}

bool is_redirect_status(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::string status_text(unsigned status) {
    static constexpr std::pair<unsigned, std::string_view> phrases[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {103, "Early Hints"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Content Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Content"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    for (const auto& [code, phrase] : phrases)
        if (code == status) return fmt::format("{} {}", status, phrase);
    return fmt::format("{} <unknown status code>", status);
}

namespace {

// Where curl's parser starts the authority of a text that opens with a scheme: after
// "scheme:" and its slashes, of which it takes one to three ("http:/u:p@host" names the
// user u). Its schemes are any run of letters, digits, "+", "-" and "." ("1op:/" too).
// Nothing when the text does not open so; blanks and controls before the scheme are
// skipped, as parse_url skips them.
std::optional<size_t> authority_after_scheme(std::string_view url) {
    size_t at = 0;
    while (at < url.size() && static_cast<unsigned char>(url[at]) <= 0x20) ++at;
    const size_t scheme = at;
    while (at < url.size() && (is_ascii_alnum(url[at]) || url[at] == '+' || url[at] == '-' || url[at] == '.')) ++at;
    if (at == scheme || at + 1 >= url.size() || url[at] != ':' || url[at + 1] != '/') return std::nullopt;
    ++at;
    while (at < url.size() && url[at] == '/') ++at;
    return at;
}

}  // namespace

std::string redact_url_credentials(std::string_view url) {
    size_t authority = 0;
    if (auto after = authority_after_scheme(url)) authority = *after;
    else if (size_t sep = url.find("://"); sep != std::string_view::npos) authority = sep + 3;
    size_t authority_end = url.find_first_of("/?#", authority);
    if (authority_end == std::string_view::npos) authority_end = url.size();
    std::string_view host_part = url.substr(authority, authority_end - authority);
    size_t at = host_part.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return fmt::format("{}***{}", url.substr(0, authority), url.substr(authority + at));
}

std::string redact_proxy_credentials(std::string_view proxy) {
    size_t at = proxy.rfind('@');
    if (at == std::string_view::npos) return std::string(proxy);
    size_t start = 0;
    if (auto after = authority_after_scheme(proxy); after && *after <= at) start = *after;
    else if (size_t sep = proxy.find("://"); sep != std::string_view::npos && sep < at) start = sep + 3;
    return fmt::format("{}***{}", proxy.substr(0, start), proxy.substr(at));
}

Result<UrlParts> parse_url(std::string_view text) {
    auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!text.empty() && c0_or_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && c0_or_space(text.back())) text.remove_suffix(1);
    // curl reads a C string: the text would end at a NUL, and the rest go unread.
    if (text.find('\0') != std::string_view::npos) return fail(curl_url_strerror(CURLUE_MALFORMED_INPUT));
    CurlUrl u;
    if (!u.handle) return fail("out of memory");
    std::string owned(text);
    if (CURLUcode rc = curl_url_set(u.handle, CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
        rc != CURLUE_OK)
        return fail(curl_url_strerror(rc));
    UrlParts parts;
    parts.scheme = ascii_lower(u.get(CURLUPART_SCHEME).value_or(""));
    parts.host = u.get(CURLUPART_HOST).value_or("");
    if (auto port = u.get(CURLUPART_PORT)) parts.port = static_cast<uint16_t>(std::stoul(*port));
    parts.username = u.get(CURLUPART_USER, CURLU_URLDECODE);
    parts.password = u.get(CURLUPART_PASSWORD, CURLU_URLDECODE);
    curl_url_set(u.handle, CURLUPART_USER, nullptr, 0);
    curl_url_set(u.handle, CURLUPART_PASSWORD, nullptr, 0);
    parts.without_credentials = u.get(CURLUPART_URL).value_or("");
    return parts;
}

// ---------------------------------------------------------------------------------------

struct HttpClient::Shared {
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::optional<ProxySettings> proxy;
    std::chrono::milliseconds connect_timeout{};
    std::chrono::milliseconds idle_timeout{};
    bool https_only = false;
    std::optional<std::string> ca_file;  // SSL_CERT_FILE
    std::optional<std::string> ca_dir;   // SSL_CERT_DIR

    std::mutex pool_mutex;
    std::vector<CURLM*> idle_multis;  // each holds the connections its transfers left open

    Shared() = default;
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    ~Shared() {
        for (CURLM* m : idle_multis) curl_multi_cleanup(m);
        if (share) curl_share_cleanup(share);
    }

    CURLM* borrow_multi() {
        {
            std::lock_guard lock(pool_mutex);
            if (!idle_multis.empty()) {
                CURLM* m = idle_multis.back();
                idle_multis.pop_back();
                return m;
            }
        }
        return curl_multi_init();
    }

    void give_back(CURLM* m) {
        {
            std::lock_guard lock(pool_mutex);
            if (idle_multis.size() < kIdleMultiHandles) {
                idle_multis.push_back(m);
                return;
            }
        }
        curl_multi_cleanup(m);
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Shared*>(self)->locks[static_cast<size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<Shared*>(self)->locks[static_cast<size_t>(data)].unlock();
    }
};

struct HttpResponse::Transfer {
    std::shared_ptr<HttpClient::Shared> shared;
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    bool added = false;
    std::string url;
    std::string proxy;  // the proxy text curl was given; "" for none
    std::array<char, CURL_ERROR_SIZE> error_buffer{};

    std::vector<std::pair<std::string, std::string>> headers;
    bool headers_done = false;
    unsigned status = 0;

    std::string incoming;  // filled by curl's write callback
    std::string handed;    // the piece the caller holds a view of
    bool paused = false;
    bool done = false;
    std::optional<std::string> failure;
    // Why this side broke the transfer off, which then stands in place of curl's text.
    std::optional<std::string> refused;

    // Set once the connection stands and the request is about to go out; from then on
    // the idle limit applies, measured from the last byte that arrived (or from the
    // moment the caller asked for more, whichever is later).
    bool connected = false;
    std::chrono::steady_clock::time_point last_activity;

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() {
        if (easy) {
            if (added) curl_multi_remove_handle(multi, easy);
            curl_easy_cleanup(easy);
        }
        if (multi) shared->give_back(multi);
    }

    std::string error_text(CURLcode code) const {
        std::string text = describe_curl_error(code, error_buffer.data());
        // curl quotes a proxy text it cannot use whole ("Unsupported proxy scheme for
        // '...'"), and one from the environment may carry a password.
        if (std::string shown = redact_proxy_credentials(proxy); shown != proxy) {
            for (size_t at = text.find(proxy); at != std::string::npos; at = text.find(proxy, at + shown.size()))
                text.replace(at, proxy.size(), shown);
        }
        // Through a proxy the only connection curl makes is to the proxy: a refused one is
        // the proxy's, not the server's, whose address curl's words do not tell apart.
        if (code == CURLE_COULDNT_CONNECT && !names_a_proxy(text)) {
            if (auto through = proxy_in_use())
                return fmt::format("{}: could not reach the proxy {}: {}", redact_url_credentials(url), *through, text);
        }
        return fmt::format("{}: {}", redact_url_credentials(url), text);
    }

    // The proxy this transfer certainly goes through, as it may be shown: the explicit
    // one, or the environment's when NO_PROXY cannot have exempted the host; none when it
    // goes direct or may.
    std::optional<std::string> proxy_in_use() const {
        if (shared->proxy) return redact_url_credentials(shared->proxy->url);
        if (proxy.empty() || env_either("no_proxy", "NO_PROXY")) return std::nullopt;
        return redact_proxy_credentials(proxy);
    }

    // Whether curl's own words already say that it is about the proxy.
    static bool names_a_proxy(std::string_view text) { return ascii_lower(text).find("proxy") != std::string::npos; }

    // Whether no connection was ever made, not even to a proxy.
    bool never_connected() const {
        curl_off_t connect_time = 0;
        return curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect_time) == CURLE_OK && connect_time == 0;
    }

    static int on_prereq(void* self, char*, char*, int, int) {
        auto* t = static_cast<Transfer*>(self);
        t->connected = true;
        t->last_activity = std::chrono::steady_clock::now();
        return CURL_PREREQFUNC_OK;
    }

    static size_t on_header(char* data, size_t size, size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        size_t length = size * count;
        t->last_activity = std::chrono::steady_clock::now();
        if (t->headers_done) return length;  // trailers of a chunked body
        std::string_view line(data, length);
        if (line.starts_with("HTTP/")) {
            // A new response begins (after a 1xx): only the last block counts.
            t->headers.clear();
        } else if (trim_ascii(line).empty()) {
            long code = 0;
            curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
            if (code >= 200 || code == 0) {
                if (auto bad = t->invalid_content_length()) {
                    t->refused = fmt::format("{}: the reply's Content-Length `{}` is not a valid length",
                                             redact_url_credentials(t->url), escape_outside_text(*bad));
                    return 0;  // curl ends the transfer at once
                }
                t->status = static_cast<unsigned>(code);
                t->headers_done = true;
            }
        } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
            t->headers.emplace_back(std::string(trim_ascii(line.substr(0, colon))),
                                    std::string(trim_ascii(line.substr(colon + 1))));
        }
        return length;
    }

    static size_t on_body(char* data, size_t size, size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        size_t length = size * count;
        // Hold back rather than grow: the caller has not taken what we already have.
        if (!t->incoming.empty() && t->incoming.size() + length > HttpResponse::kMaxChunkBytes) {
            t->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        t->headers_done = true;
        t->incoming.append(data, length);
        t->last_activity = std::chrono::steady_clock::now();
        return length;
    }

    std::string finished_text(CURLcode code) const {
        // A connection that never came about is named as such, with the limit it hit.
        if (code == CURLE_OPERATION_TIMEDOUT && !connected) {
            std::string_view detail = trim_ascii(error_buffer.data());
            if (detail.empty()) detail = curl_easy_strerror(code);
            if (auto through = proxy_in_use(); through && never_connected() && !names_a_proxy(detail))
                return fmt::format("{}: could not reach the proxy {} within {} ({})", redact_url_credentials(url),
                                   *through, wait_text(shared->connect_timeout), detail);
            return fmt::format("{}: could not connect within {} ({})", redact_url_credentials(url),
                               wait_text(shared->connect_timeout), detail);
        }
        return error_text(code);
    }

    // Runs the transfer until `ready()`, its end, or the idle limit.
    template <class Ready>
    void drive(Ready ready) {
        using std::chrono::steady_clock;
        // While the caller held the last piece, the transfer was paused on our side.
        if (connected) last_activity = steady_clock::now();
        while (!done && !ready()) {
            // A program being stopped gives up the transfer within a poll's wait.
            if (stopped()) {
                done = true;
                failure = stop_text();
                return;
            }
            int running = 0;
            CURLMcode mc = curl_multi_perform(multi, &running);
            if (mc != CURLM_OK) {
                done = true;
                failure = fmt::format("{}: {}", redact_url_credentials(url), curl_multi_strerror(mc));
                return;
            }
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
                    done = true;
                    if (refused) failure = refused;
                    else if (msg->data.result != CURLE_OK) failure = finished_text(msg->data.result);
                }
            }
            if (done || ready()) return;
            int wait_ms = 1000;
            if (connected) {
                auto silent = steady_clock::now() - last_activity;
                if (silent >= shared->idle_timeout) {
                    done = true;
                    failure = fmt::format("{}: nothing was received for {}", redact_url_credentials(url),
                                          wait_text(shared->idle_timeout));
                    return;
                }
                auto left = std::chrono::ceil<std::chrono::milliseconds>(shared->idle_timeout - silent).count();
                wait_ms = static_cast<int>(std::clamp<long long>(left, 1, wait_ms));
            }
            mc = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
            if (mc != CURLM_OK) {
                done = true;
                failure = fmt::format("{}: {}", redact_url_credentials(url), curl_multi_strerror(mc));
                return;
            }
        }
    }

    std::optional<std::string> find_header(std::string_view name) const {
        for (const auto& [key, value] : headers)
            if (ascii_iequals(key, name)) return value;
        return std::nullopt;
    }

    // A Content-Length that is not a whole number of bytes curl can count. curl itself
    // refuses one that is not a number at all, before this sees it; one too large for
    // it (99999999999999999999999) it takes as no length and waits for the server to
    // close, and one with a number in front ("12abc") as that number.
    std::optional<std::string> invalid_content_length() const {
        for (const auto& [key, value] : headers) {
            if (!ascii_iequals(key, "Content-Length")) continue;
            const bool digits = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
                return c >= '0' && c <= '9';
            });
            // Leading zeros are a number still; 19 digits after them may not fit.
            std::string_view significant(value);
            while (significant.size() > 1 && significant.front() == '0') significant.remove_prefix(1);
            constexpr std::string_view kLargest = "9223372036854775807";  // curl_off_t
            const bool fits = significant.size() < kLargest.size() ||
                              (significant.size() == kLargest.size() && significant <= kLargest);
            if (!digits || !fits) return value;
        }
        return std::nullopt;
    }
};

namespace {

template <class T>
void set(CURL* easy, CURLoption option, T value) {
    curl_easy_setopt(easy, option, value);
}

}  // namespace

HttpClient::~HttpClient() = default;

Result<HttpClient> HttpClient::create(HttpClientConfig config) {
    std::call_once(curl_global_once, [] { curl_global_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (curl_global_result != CURLE_OK) return fail(curl_easy_strerror(curl_global_result));

    if (config.proxy) {
        auto parts = parse_url(config.proxy->url);
        if (!parts) return fail(fmt::format("`{}`: {}", redact_url_credentials(config.proxy->url), parts.error()));
        if (parts->scheme != "http" && parts->scheme != "https")
            return fail(fmt::format("`{}`: the proxy scheme must be http or https",
                                    redact_url_credentials(config.proxy->url)));
        if (parts->host.empty())
            return fail(fmt::format("`{}`: the proxy URL names no host", redact_url_credentials(config.proxy->url)));
    }

    if (config.connect_timeout <= std::chrono::milliseconds::zero() ||
        config.idle_timeout <= std::chrono::milliseconds::zero())
        return fail("the connect and idle time limits must be positive");
    auto shared = std::make_shared<Shared>();
    shared->proxy = std::move(config.proxy);
    shared->connect_timeout = config.connect_timeout;
    shared->idle_timeout = config.idle_timeout;
    shared->https_only = config.https_only;
    shared->ca_file = env_value("SSL_CERT_FILE");
    shared->ca_dir = env_value("SSL_CERT_DIR");
    shared->share = curl_share_init();
    if (!shared->share) return fail("could not create the connection share (out of memory)");
    curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
    curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    for (curl_lock_data data : {CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
        if (CURLSHcode rc = curl_share_setopt(shared->share, CURLSHOPT_SHARE, data); rc != CURLSHE_OK)
            return fail(curl_share_strerror(rc));
    }
    return HttpClient(std::move(shared));
}

namespace {

enum class Method { get, head };

Result<std::unique_ptr<HttpResponse::Transfer>> start_transfer(const std::shared_ptr<HttpClient::Shared>& shared,
                                                               const std::string& url, Method method) {
    auto t = std::make_unique<HttpResponse::Transfer>();
    t->shared = shared;
    t->url = url;
    t->multi = shared->borrow_multi();
    t->easy = curl_easy_init();
    if (!t->multi || !t->easy) return fail(fmt::format("{}: out of memory", redact_url_credentials(url)));
    CURL* e = t->easy;

    set(e, CURLOPT_URL, url.c_str());
    set(e, CURLOPT_SHARE, shared->share);
    set(e, CURLOPT_NOSIGNAL, 1L);
    set(e, CURLOPT_ERRORBUFFER, t->error_buffer.data());
    set(e, CURLOPT_PROTOCOLS_STR, shared->https_only ? "https" : "http,https");
    set(e, CURLOPT_FOLLOWLOCATION, 0L);  // followed here, so each URL gets its own proxy
    set(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(shared->connect_timeout.count()));
    set(e, CURLOPT_PREREQFUNCTION, &HttpResponse::Transfer::on_prereq);
    set(e, CURLOPT_PREREQDATA, t.get());
    set(e, CURLOPT_HEADERFUNCTION, &HttpResponse::Transfer::on_header);
    set(e, CURLOPT_HEADERDATA, t.get());
    set(e, CURLOPT_WRITEFUNCTION, &HttpResponse::Transfer::on_body);
    set(e, CURLOPT_WRITEDATA, t.get());
    if (method == Method::head) set(e, CURLOPT_NOBODY, 1L);
    if (shared->ca_file) {
        set(e, CURLOPT_CAINFO, shared->ca_file->c_str());
        set(e, CURLOPT_PROXY_CAINFO, shared->ca_file->c_str());
    }
    if (shared->ca_dir) {
        set(e, CURLOPT_CAPATH, shared->ca_dir->c_str());
        set(e, CURLOPT_PROXY_CAPATH, shared->ca_dir->c_str());
    }

    // The proxy is always set here (an empty text means none), so curl's own reading
    // of the environment, which skips upper-case HTTP_PROXY, never takes part.
    if (shared->proxy) {
        set(e, CURLOPT_PROXY, shared->proxy->url.c_str());
        set(e, CURLOPT_NOPROXY, "");
        if (shared->proxy->password) {
            set(e, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
            set(e, CURLOPT_PROXYUSERNAME, shared->proxy->username.value_or("").c_str());
            set(e, CURLOPT_PROXYPASSWORD, shared->proxy->password->c_str());
        }
    } else {
        std::string scheme = url_scheme(url);
        std::optional<std::string> proxy;
        if (scheme == "http") {
            // Under CGI, HTTP_PROXY comes from the request's "Proxy:" header: not ours.
            proxy = std::getenv("REQUEST_METHOD") ? env_value("http_proxy") : env_either("http_proxy", "HTTP_PROXY");
        } else if (scheme == "https") {
            proxy = env_either("https_proxy", "HTTPS_PROXY");
        }
        if (!proxy) proxy = env_either("all_proxy", "ALL_PROXY");
        t->proxy = proxy.value_or("");
        set(e, CURLOPT_PROXY, t->proxy.c_str());
        // curl copies option strings, so this temporary may go.
        set(e, CURLOPT_NOPROXY, env_either("no_proxy", "NO_PROXY").value_or("").c_str());
    }

    if (CURLMcode mc = curl_multi_add_handle(t->multi, e); mc != CURLM_OK)
        return fail(fmt::format("{}: {}", redact_url_credentials(url), curl_multi_strerror(mc)));
    t->added = true;
    return t;
}

Result<std::unique_ptr<HttpResponse::Transfer>> send(const std::shared_ptr<HttpClient::Shared>& shared,
                                                     std::string_view first_url, Method method) {
    std::string url(first_url);
    if (shared->https_only && url_scheme(url) != "https")
        return fail(fmt::format("{}: only https URLs are allowed", redact_url_credentials(url)));
    for (int redirects = 0;; ++redirects) {
        auto t = start_transfer(shared, url, method);
        if (!t) return fail(t.error());
        HttpResponse::Transfer& transfer = **t;
        transfer.drive([&] { return transfer.headers_done; });
        if (!transfer.headers_done) {
            if (transfer.failure) return fail(*transfer.failure);
            return fail(fmt::format("{}: the server sent no response", redact_url_credentials(url)));
        }
        auto location = transfer.find_header("Location");
        if (!is_redirect_status(transfer.status) || !location) return t;

        if (redirects == kMaxRedirects)
            return fail(fmt::format("{}: Maximum ({}) redirects followed", redact_url_credentials(url),
                                    kMaxRedirects));
        CurlUrl next;
        if (!next.handle) return fail("out of memory");
        curl_url_set(next.handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
        if (CURLUcode rc = curl_url_set(next.handle, CURLUPART_URL, location->c_str(), CURLU_NON_SUPPORT_SCHEME);
            rc != CURLUE_OK)
            return fail(fmt::format("{}: bad redirect location `{}`: {}", redact_url_credentials(url),
                                    redact_url_credentials(*location), curl_url_strerror(rc)));
        std::string scheme = ascii_lower(next.get(CURLUPART_SCHEME).value_or(""));
        if (scheme != "http" && scheme != "https")
            return fail(fmt::format("{}: redirect to `{}`, which is not an http or https URL",
                                    redact_url_credentials(url), redact_url_credentials(*location)));
        if (shared->https_only && scheme != "https")
            return fail(fmt::format("{}: redirect to `{}`, which is not an https URL", redact_url_credentials(url),
                                    redact_url_credentials(*location)));
        url = next.get(CURLUPART_URL).value_or("");
    }
}

}  // namespace

Result<HttpResponse> HttpClient::get(std::string_view url) const {
    auto t = send(shared_, url, Method::get);
    if (!t) return fail(t.error());
    return HttpResponse(std::move(*t));
}

Result<HttpResponse> HttpClient::head(std::string_view url) const {
    auto t = send(shared_, url, Method::head);
    if (!t) return fail(t.error());
    return HttpResponse(std::move(*t));
}

// ---------------------------------------------------------------------------------------

HttpResponse::HttpResponse(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

unsigned HttpResponse::status() const { return transfer_->status; }

const std::string& HttpResponse::url() const { return transfer_->url; }

std::optional<uint64_t> HttpResponse::content_length() const {
    curl_off_t length = -1;
    if (curl_easy_getinfo(transfer_->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0)
        return std::nullopt;
    return static_cast<uint64_t>(length);
}

std::optional<std::string> HttpResponse::header(std::string_view name) const { return transfer_->find_header(name); }

Result<std::optional<std::string_view>> HttpResponse::next_chunk() {
    Transfer& t = *transfer_;
    t.handed.clear();
    if (t.incoming.empty() && !t.done) {
        if (t.paused) {
            t.paused = false;
            // May call the write callback at once with what curl held back.
            curl_easy_pause(t.easy, CURLPAUSE_CONT);
        }
        t.drive([&] { return !t.incoming.empty(); });
    }
    if (!t.incoming.empty()) {
        std::swap(t.handed, t.incoming);
        return std::optional<std::string_view>(t.handed);
    }
    if (t.failure) return fail(*t.failure);
    return std::optional<std::string_view>();
}

Result<std::string> HttpResponse::read_all(size_t max_bytes) {
    auto too_large = [&] {
        return fail(fmt::format("{}: the reply is larger than {} bytes", redact_url_credentials(url()), max_bytes));
    };
    if (auto announced = content_length(); announced && *announced > max_bytes) return too_large();
    std::string body;
    for (;;) {
        auto chunk = next_chunk();
        if (!chunk) return fail(chunk.error());
        if (!*chunk) return body;
        if ((*chunk)->size() > max_bytes - body.size()) return too_large();
        body.append(**chunk);
    }
}

Result<std::string> HttpResponse::text(size_t max_bytes) {
    auto body = read_all(max_bytes);
    if (!body) return fail(body.error());
    return decode_with_charset(*body, content_type_charset(header("Content-Type").value_or("")));
}

}  // namespace baydock::common
