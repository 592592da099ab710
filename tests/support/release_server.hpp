// The release server of the tests (tests/tools/release_server.py) as a fixture: a
// folder served on 127.0.0.1 over HTTP or HTTPS, switches per path to make it misbehave,
// and the log of every request it saw.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_support.hpp"
#include "support/tls.hpp"

namespace baydock::test {

// How the server answers one path (the script's control file; see its header).
struct PathSwitches {
    enum class Length { content_length, chunked, close };

    std::optional<unsigned> status;
    std::optional<std::string> body;  // served instead of the file
    Length length = Length::content_length;
    std::optional<size_t> chunk_size;
    std::optional<double> delay_seconds;  // before each write after the first
    std::optional<std::string> hold_file;  // while it exists, no write after the first
    std::optional<size_t> truncate_after;  // then the connection is cut
    std::optional<size_t> stall_after;     // then nothing more is sent (see the script)
    std::optional<double> stall_seconds;   // how long the stall lasts at most (default 30)
    std::optional<std::string> content_type;
    std::optional<std::string> charset;
    std::optional<std::string> redirect;  // Location of a redirect reply
    std::optional<unsigned> redirect_status;
    std::map<std::string, std::string> headers;
};

struct LoggedRequest {
    std::string method;
    std::string path;  // percent-decoded, without the query
    uint16_t peer_port = 0;
    bool proxy_authorization = false;
    bool authorization = false;
    std::map<std::string, std::string> headers;  // lower-case names; credentials "<present>"
};

class ReleaseServer {
public:
    // HTTPS with the given certificates' server certificate, HTTP without; on `port`, or
    // one it chooses when 0 (a server that comes back where a program looks for it).
    // Throws when the server does not start listening within ten seconds.
    explicit ReleaseServer(const TestCertificates* tls = nullptr, uint16_t port = 0);
    ~ReleaseServer();
    ReleaseServer(const ReleaseServer&) = delete;
    ReleaseServer& operator=(const ReleaseServer&) = delete;

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT" (or https), without a trailing "/".
    std::string base_url() const;
    std::string url(std::string_view path) const { return base_url() + std::string(path); }
    const std::filesystem::path& root() const { return root_; }

    // Writes a file to serve at `path` ("/dist-tags/stable@rc.json").
    void put(const std::string& path, std::string_view bytes) const;
    // Sets (replaces) the switches of one path; the next request sees them.
    void set(const std::string& path, const PathSwitches& switches);
    void clear_switches();

    // Every request so far, oldest first.
    std::vector<LoggedRequest> requests() const;
    std::vector<LoggedRequest> requests_for(std::string_view path) const;

private:
    void write_control() const;

    TempDir dir_{"bd-rs"};
    std::filesystem::path root_;
    std::filesystem::path control_;
    std::filesystem::path log_;
    bool https_ = false;
    uint16_t port_ = 0;
    std::map<std::string, PathSwitches> switches_;
    std::unique_ptr<BackgroundProcess> process_;
};

}  // namespace baydock::test
