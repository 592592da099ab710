// known_hosts reading and host matching. The input is the file, then (after a NUL) the
// name the server is looked up by, then (after another NUL) a key type byte and the raw
// key the server offers; the name and key default to those of the seed files.
//
// OpenSSH's patterns are matched by our own loop; a plain table of which pattern prefix
// matches which name prefix says the same, and must.
#include <libssh2.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "main/commands/known_hosts.hpp"

namespace {

using namespace baydock;
using fuzz::expect;

const fuzz::ScratchDir scratch("fuzz-known-hosts");

// The seeds' ed25519 key, raw: AAAAC3NzaC1lZDI1NTE5AAAAIFUq4kaz6bPbsoIkrC+HFlW0P8iqOEgqihVBOYbp8Pdt.
constexpr unsigned char kSeedKey[] = {
    0x00, 0x00, 0x00, 0x0b, 0x73, 0x73, 0x68, 0x2d, 0x65, 0x64, 0x32, 0x35, 0x35, 0x31, 0x39, 0x00, 0x00,
    0x00, 0x20, 0x55, 0x2a, 0xe2, 0x46, 0xb3, 0xe9, 0xb3, 0xdb, 0xb2, 0x82, 0x24, 0xac, 0x2f, 0x87, 0x16,
    0x55, 0xb4, 0x3f, 0xc8, 0xaa, 0x38, 0x48, 0x2a, 0x8a, 0x15, 0x41, 0x39, 0x86, 0xe9, 0xf0, 0xf7, 0x6d};

constexpr int kKeyTypes[] = {
    LIBSSH2_HOSTKEY_TYPE_ED25519,   LIBSSH2_HOSTKEY_TYPE_RSA,       LIBSSH2_HOSTKEY_TYPE_DSS,
    LIBSSH2_HOSTKEY_TYPE_ECDSA_256, LIBSSH2_HOSTKEY_TYPE_ECDSA_384, LIBSSH2_HOSTKEY_TYPE_ECDSA_521,
    LIBSSH2_HOSTKEY_TYPE_UNKNOWN,
};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// "*" any run, "?" any one character, case ignored: the table of prefixes that match.
bool reference_glob(std::string_view pattern, std::string_view text) {
    std::vector<char> row(text.size() + 1, 0), next(text.size() + 1, 0);
    row[0] = 1;
    for (char p : pattern) {
        std::fill(next.begin(), next.end(), 0);
        for (size_t t = 0; t <= text.size(); ++t) {
            if (p == '*') next[t] = row[t] || (t > 0 && next[t - 1]);
            else if (t > 0) next[t] = row[t - 1] && (p == '?' || lower(p) == lower(text[t - 1]));
        }
        row.swap(next);
    }
    return row[text.size()] != 0;
}

bool reference_patterns(std::string_view patterns, std::string_view name) {
    bool positive = false;
    for (size_t start = 0;;) {
        size_t comma = patterns.find(',', start);
        auto pattern = patterns.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (pattern.starts_with('!')) {
            if (reference_glob(pattern.substr(1), name)) return false;
        } else if (!pattern.empty() && reference_glob(pattern, name)) {
            positive = true;
        }
        if (comma == std::string_view::npos) return positive;
        start = comma + 1;
    }
}

struct Session {
    LIBSSH2_SESSION* handle = nullptr;
    Session() {
        libssh2_init(0);
        handle = libssh2_session_init();
        if (!handle) fuzz::finding("libssh2 cannot make a session");
    }
    ~Session() { libssh2_session_free(handle); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Session session;
    const auto pieces = fuzz::split_at_nul(fuzz::as_text(data, size), 3);
    const std::string_view file_text = pieces[0];
    std::string name = pieces[1].empty() ? "[127.0.0.1]:2222" : std::string(pieces[1]);
    for (auto& c : name) c = lower(c);
    int key_type = LIBSSH2_HOSTKEY_TYPE_ED25519;
    std::string key(reinterpret_cast<const char*>(kSeedKey), sizeof kSeedKey);
    if (!pieces[2].empty()) {
        key_type = kKeyTypes[static_cast<unsigned char>(pieces[2][0]) % std::size(kKeyTypes)];
        key = std::string(pieces[2].substr(1));
    }

    // Every blank-separated field of every line is a pattern list to match.
    for (size_t start = 0; start < file_text.size();) {
        size_t end = std::min(file_text.find('\n', start), file_text.size());
        std::string_view line = file_text.substr(start, end - start);
        for (size_t f = 0; f < line.size();) {
            size_t blank = std::min(line.find_first_of(" \t", f), line.size());
            auto field = line.substr(f, blank - f);
            if (!field.empty())
                expect(commands::host_patterns_match(field, name) == reference_patterns(field, name),
                       "patterns {:?} and name {:?}: ours says {}", field, name,
                       commands::host_patterns_match(field, name));
            f = blank + 1;
        }
        start = end + 1;
    }

    auto file = scratch / "known_hosts";
    fuzz::write_bytes(file, file_text);
    auto verdict = commands::check_known_host(session.handle, file, name, key, key_type);
    expect(verdict.has_value(), "a readable known_hosts file gives no verdict: {}", verdict ? "" : verdict.error());
    if (key_type == LIBSSH2_HOSTKEY_TYPE_UNKNOWN)
        expect(*verdict == commands::HostKeyVerdict::unknown, "a key of no known type is vouched for");
    return 0;
}
