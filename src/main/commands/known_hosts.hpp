// The server's host key checked against an OpenSSH known_hosts file as strictly as ssh
// itself does, so that the password goes only to a server the user has vouched for.
//
// libssh2's own file reader stops at the first line it cannot parse (a "@cert-authority"
// marker, an "sk-" key) and silently drops every entry after it, and its lookup lets a
// plain "host" entry vouch for any port. So the file is read here line by line: host
// patterns (wildcards "*" and "?", negation "!") are matched as OpenSSH matches them,
// hashed names ("|1|salt|hash") are left to libssh2, lines that libssh2 cannot parse are
// skipped without hiding later ones, and "@revoked" keys are refused.
#pragma once

#include <libssh2.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace baydock::commands {

enum class HostKeyVerdict {
    known,    // an entry for this name holds exactly this key
    unknown,  // no entry for this name holds a key of this type
    changed,  // an entry for this name holds a different key of this type
    revoked,  // the key is listed as "@revoked"
};

// The name OpenSSH looks a server up by: the host in lower case for port 22, else
// "[host]:port". An entry without the port never vouches for another port.
std::string known_hosts_name(std::string_view host, uint16_t port);

// True when the comma-separated OpenSSH pattern list matches `name` (lower case): at
// least one pattern matches and no negated one ("!pattern") does.
bool host_patterns_match(std::string_view patterns, std::string_view name);

// Looks the server's key (`key_type` as libssh2_session_hostkey gives it, `key` the raw
// blob) up under `name` in `file`. `session` only serves libssh2's allocator. The error
// is the operating system's text when the file cannot be read: no verdict then.
[[nodiscard]] Result<HostKeyVerdict> check_known_host(LIBSSH2_SESSION* session, const std::filesystem::path& file,
                                                      const std::string& name, std::string_view key, int key_type);

}  // namespace baydock::commands
