// URL parsing (curl's parser), the redaction of user information in texts that echo a URL
// or a proxy, and the proxy setting's reader. The input is a URL; an input with a NUL is
// two pieces with a password-like word put between them, so that the word lands in user
// information, hosts, paths and broken texts alike.
//
// A URL without its credentials has none, and when curl reads it back it names the same
// scheme, host and port. Where curl's parser takes the word for user information, no text made to be
// shown holds it: not the redacted URL, not the redacted proxy text, not the proxy
// setting, not the setting's error. A redacted URL that parses has no password and no
// user name other than "***".
#include <arpa/inet.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/http_client.hpp"
#include "fuzz_support.hpp"
#include "pipeline/release_server.hpp"

namespace {

using namespace baydock;
using fuzz::expect;

constexpr std::string_view kSecret = "S3cr3tPw";

size_t occurrences(std::string_view text, std::string_view word) {
    size_t count = 0;
    for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) ++count;
    return count;
}

bool holds_secret(const std::optional<std::string>& part) {
    return part && part->find(kSecret) != std::string::npos;
}

// Whether curl's parser reads the word as (part of) the user information of `text`.
bool secret_in_user_information(std::string_view text) {
    auto parts = common::parse_url(text);
    return parts && (holds_secret(parts->username) || holds_secret(parts->password));
}

// The length of an opening "scheme:/", "scheme://" or "scheme:///" (blanks and controls
// before it included; curl's schemes are runs of letters, digits, "+", "-", "."), 0
// without one.
size_t scheme_and_slashes(std::string_view text) {
    size_t at = text.find_first_not_of(std::string_view("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d"
                                                        "\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f ",
                                                        33));
    if (at == std::string_view::npos) return 0;
    size_t colon = text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.", at);
    if (colon == at || colon == std::string_view::npos || !text.substr(colon).starts_with(":/")) return 0;
    return text.find_first_not_of('/', colon + 1) == std::string_view::npos ? text.size()
                                                                             : text.find_first_not_of('/', colon + 1);
}

std::string percent_decoded_lower(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        auto hex = [](char c) { return std::string_view("0123456789abcdef").find(c >= 'A' && c <= 'F' ? c + 32 : c); };
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) != std::string_view::npos &&
            hex(text[i + 2]) != std::string_view::npos) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

// The same host to curl: equal once percent-decoded and in lower case, or the same IPv4
// address in the forms curl writes as dotted quads ("312" is 0.0.1.56, "0x7f.1" 127.0.0.1).
bool same_host(std::string_view a, std::string_view b) {
    std::string x = percent_decoded_lower(a), y = percent_decoded_lower(b);
    if (x == y) return true;
    in_addr ax{}, ay{};
    return x.find('\0') == std::string::npos && y.find('\0') == std::string::npos && ::inet_aton(x.c_str(), &ax) &&
           ::inet_aton(y.c_str(), &ay) && ax.s_addr == ay.s_addr;
}

void check_parts(std::string_view text, const common::UrlParts& parts) {
    for (char c : parts.scheme) expect(!(c >= 'A' && c <= 'Z'), "the scheme {:?} is not lower case", parts.scheme);
    // curl writes some file: URLs it read in a form it does not read back ("file:]e" as
    // "file://]e"); they have no user information, and no request goes to one.
    if (parts.scheme == "file") return;
    // curl writes a host it read percent-encoded ("%7f") decoded, and may not read that
    // back; such a URL then reaches no server at all.
    auto again = common::parse_url(parts.without_credentials);
    if (!again) return;
    expect(!again->username && !again->password, "{:?} without credentials, {:?}, still has some", text,
           parts.without_credentials);
    // curl gives the host as written but writes the URL with it percent-decoded.
    expect(again->scheme == parts.scheme && same_host(again->host, parts.host) && again->port == parts.port,
           "{:?} without credentials, {:?}, names another place", text, parts.without_credentials);
}

void check_redacted_url(std::string_view text) {
    const std::string shown = common::redact_url_credentials(text);
    if (auto parts = common::parse_url(shown)) {
        expect(!parts->password, "the redacted {:?} still has a password", shown);
        expect(!parts->username || *parts->username == "***", "the redacted {:?} still has the user {:?}", shown,
               parts->username.value_or(""));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input = fuzz::as_text(data, size);
    std::string text(input);
    if (auto nul = input.find('\0'); nul != std::string_view::npos)
        text = fmt::format("{}{}{}", input.substr(0, nul), kSecret, input.substr(nul + 1));
    // Whether a text shown must not hold the word: it stands once in the input, and the
    // parser took it for user information (a host that percent-decodes to it is a host).
    const bool once = occurrences(text, kSecret) == 1;
    auto no_secret = [&](std::string_view shown, std::string_view what) {
        expect(shown.find(kSecret) == std::string_view::npos, "{} of {:?} shows the password: {:?}", what, text, shown);
    };

    auto parts = common::parse_url(text);
    if (parts) check_parts(text, *parts);
    check_redacted_url(text);
    if (once && secret_in_user_information(text)) {
        no_secret(common::redact_url_credentials(text), "the redacted URL");
        no_secret(common::redact_proxy_credentials(text), "the redacted proxy text");
        if (text.find('%') == std::string::npos) no_secret(parts->without_credentials, "the URL without credentials");
    }

    // The proxy setting reads the text, or "http://" and the text when it has no scheme.
    auto proxy = pipeline::parse_proxy(text);
    const bool secret_is_credential =
        once && (secret_in_user_information(text) ||
                 (text.find("://") == std::string::npos && secret_in_user_information("http://" + text)));
    if (proxy) {
        // As above: a host curl wrote decoded may not read back (the client then refuses
        // the proxy when it is built).
        if (auto url = common::parse_url(proxy->url); url) {
            expect(url->scheme == "http" || url->scheme == "https", "the proxy URL {:?} is not http or https", proxy->url);
            expect(!url->host.empty(), "the proxy URL {:?} names no host", proxy->url);
            expect(!url->username && !url->password, "the proxy URL {:?} holds credentials", proxy->url);
        }
        expect(proxy->username.has_value() == proxy->password.has_value(), "a proxy user without a password or back");
        if (secret_is_credential && text.find('%') == std::string::npos) no_secret(proxy->url, "the proxy URL");
    } else {
        expect(!proxy.error().empty(), "an empty proxy error");
        if (secret_is_credential) no_secret(proxy.error(), "the proxy error");
        // A text that does not parse at all: what stands before its last "@" and after a
        // scheme's slashes (or a "://", or from the start) is taken for user information.
        const size_t at = text.rfind('@');
        const size_t scheme = text.find("://");
        size_t start = scheme != std::string::npos && scheme < at ? scheme + 3 : 0;
        if (size_t slashes = scheme_and_slashes(text); slashes != 0 && slashes <= at) start = slashes;
        const size_t secret = text.find(kSecret);
        if (once && at != std::string::npos && secret >= start && secret + kSecret.size() <= at)
            no_secret(proxy.error(), "the proxy error");
    }
    return 0;
}
