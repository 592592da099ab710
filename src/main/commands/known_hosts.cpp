#include "main/commands/known_hosts.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "common/os_error.hpp"
#include "common/text.hpp"

namespace baydock::commands {
namespace {

using common::ascii_lower;

// OpenSSH's pattern language: "*" any run, "?" any one character, nothing else special
// (so "[host]:port" names match themselves). Case is ignored.
bool glob_match(std::string_view pattern, std::string_view text) {
    size_t p = 0, t = 0;
    size_t star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        // A "*" is a wildcard first, also where the name holds a "*" of its own.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && (pattern[p] == '?' || ascii_lower(pattern[p]) == ascii_lower(text[t]))) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view skip_blanks(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    return s;
}

// Splits off the first blank-separated field.
std::string_view take_field(std::string_view& s) {
    size_t end = 0;
    while (end < s.size() && !is_blank(s[end])) ++end;
    auto field = s.substr(0, end);
    s = skip_blanks(s.substr(end));
    return field;
}

// "|1|{salt}|{hash}" as ssh writes and reads it: salt and HMAC-SHA1 each 20 bytes in
// base64. ssh skips any other form, and libssh2 leaks memory on some of them.
bool is_hashed_name(std::string_view hosts) {
    auto is_20_bytes_of_base64 = [](std::string_view text) {
        if (text.size() != 28 || text.back() != '=') return false;
        for (char c : text.substr(0, 27))
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'))
                return false;
        return true;
    };
    if (!hosts.starts_with("|1|") || hosts.size() != 3 + 28 + 1 + 28 || hosts[31] != '|') return false;
    return is_20_bytes_of_base64(hosts.substr(3, 28)) && is_20_bytes_of_base64(hosts.substr(32));
}

int known_host_key_bits(int hostkey_type) {
    switch (hostkey_type) {
        case LIBSSH2_HOSTKEY_TYPE_RSA: return LIBSSH2_KNOWNHOST_KEY_SSHRSA;
        case LIBSSH2_HOSTKEY_TYPE_DSS: return LIBSSH2_KNOWNHOST_KEY_SSHDSS;
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_256: return LIBSSH2_KNOWNHOST_KEY_ECDSA_256;
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_384: return LIBSSH2_KNOWNHOST_KEY_ECDSA_384;
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_521: return LIBSSH2_KNOWNHOST_KEY_ECDSA_521;
        case LIBSSH2_HOSTKEY_TYPE_ED25519: return LIBSSH2_KNOWNHOST_KEY_ED25519;
        default: return 0;
    }
}

struct KnownHostsFree {
    void operator()(LIBSSH2_KNOWNHOSTS* hosts) const { libssh2_knownhost_free(hosts); }
};
using KnownHosts = std::unique_ptr<LIBSSH2_KNOWNHOSTS, KnownHostsFree>;

struct FileClose {
    void operator()(FILE* f) const { std::fclose(f); }
};

// getline's growing buffer.
struct LineBuffer {
    char* data = nullptr;
    size_t capacity = 0;
    LineBuffer() = default;
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;
    ~LineBuffer() { std::free(data); }
};

}  // namespace

std::string known_hosts_name(std::string_view host, uint16_t port) {
    if (port == 22) return ascii_lower(host);
    return fmt::format("[{}]:{}", ascii_lower(host), port);
}

bool host_patterns_match(std::string_view patterns, std::string_view name) {
    bool positive = false;
    while (true) {
        size_t comma = patterns.find(',');
        auto pattern = patterns.substr(0, comma);
        if (!pattern.empty() && pattern.front() == '!') {
            if (glob_match(pattern.substr(1), name)) return false;
        } else if (!pattern.empty() && glob_match(pattern, name)) {
            positive = true;
        }
        if (comma == std::string_view::npos) break;
        patterns.remove_prefix(comma + 1);
    }
    return positive;
}

Result<HostKeyVerdict> check_known_host(LIBSSH2_SESSION* session, const std::filesystem::path& file,
                                        const std::string& name, std::string_view key, int key_type) {
    const int key_bits = known_host_key_bits(key_type);

    std::unique_ptr<FILE, FileClose> in(std::fopen(file.c_str(), "re"));
    if (!in) return fail(common::last_os_error());

    KnownHosts trusted(libssh2_knownhost_init(session));
    KnownHosts revoked(libssh2_knownhost_init(session));
    if (!trusted || !revoked) return fail(common::os_error_text(ENOMEM));

    LineBuffer buffer;
    for (;;) {
        errno = 0;
        ssize_t n = ::getline(&buffer.data, &buffer.capacity, in.get());
        if (n < 0) {
            if (std::ferror(in.get())) return fail(common::os_error_text(errno ? errno : EIO));
            break;
        }
        std::string_view line(buffer.data, static_cast<size_t>(n));
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        line = skip_blanks(line);
        if (line.empty() || line.front() == '#') continue;

        LIBSSH2_KNOWNHOSTS* target = trusted.get();
        if (line.front() == '@') {
            // Certificate authorities are not supported; their lines vouch for nothing.
            if (take_field(line) != "@revoked") continue;
            target = revoked.get();
        }
        auto hosts = take_field(line);
        if (hosts.empty() || line.empty()) continue;

        std::string entry;
        if (hosts.starts_with("|1|")) {
            // A hashed name: only libssh2's HMAC check can tell whether it is ours.
            if (!is_hashed_name(hosts)) continue;
            entry = fmt::format("{} {}", hosts, line);
        } else {
            // Matched here (wildcards, negation); libssh2 then sees our exact name only.
            if (!host_patterns_match(hosts, name)) continue;
            entry = fmt::format("{} {}", name, line);
        }
        // A line libssh2 cannot parse (an unsupported key type) is skipped on its own.
        (void)libssh2_knownhost_readline(target, entry.data(), entry.size(), LIBSSH2_KNOWNHOST_FILE_OPENSSH);
    }

    // libssh2 takes a key length of 0 for a text to measure with strlen (reading past
    // the key) and leaks its copy; no entry can vouch for an empty key anyway.
    if (key_bits == 0 || key.empty()) return HostKeyVerdict::unknown;
    const int typemask = LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | key_bits;
    // Port -1: `name` already holds the port in OpenSSH's form, and libssh2 must not
    // fall back to the bare host.
    auto lookup = [&](LIBSSH2_KNOWNHOSTS* hosts) {
        return libssh2_knownhost_checkp(hosts, name.c_str(), -1, key.data(), key.size(), typemask, nullptr);
    };
    if (lookup(revoked.get()) == LIBSSH2_KNOWNHOST_CHECK_MATCH) return HostKeyVerdict::revoked;
    switch (lookup(trusted.get())) {
        case LIBSSH2_KNOWNHOST_CHECK_MATCH: return HostKeyVerdict::known;
        case LIBSSH2_KNOWNHOST_CHECK_MISMATCH: return HostKeyVerdict::changed;
        default: return HostKeyVerdict::unknown;
    }
}

}  // namespace baydock::commands
