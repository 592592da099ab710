// Starts the Python release server, drives its control file and reads its request log.
#include "support/release_server.hpp"

#include <chrono>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace baydock::test {

// The order matters. The served folder, an empty log and a control file exist before the script
// starts, so it finds all three at once. The script writes its port to the port file, and the
// existence of that file is the readiness test.
ReleaseServer::ReleaseServer(const TestCertificates* tls, uint16_t port)
    : root_(dir_ / "root"), control_(dir_ / "control.json"), log_(dir_ / "requests.jsonl"), https_(tls != nullptr) {
    std::filesystem::create_directories(root_);
    write_text(log_, "");
    write_control();
    auto port_file = dir_ / "port";
    std::vector<std::string> argv = {python_program(),   std::string(BAYDOCK_TEST_TOOLS_DIR) + "/release_server.py",
                                     "--root",    root_.string(),
                                     "--port-file", port_file.string(),
                                     "--log",     log_.string(),
                                     "--control", control_.string()};
    if (tls) {
        argv.insert(argv.end(), {"--cert", tls->server_cert().string(), "--key", tls->server_key().string()});
    }
    // With 0, no --port is passed and the choice is left to the script.
    if (port != 0) argv.insert(argv.end(), {"--port", std::to_string(port)});
    process_ = std::make_unique<BackgroundProcess>(argv, dir_ / "server.log");
    bool up = wait_until(
        [&] { return std::filesystem::exists(port_file) || !process_->running(); }, std::chrono::seconds(10));
    // Throws when the wait timed out or the process exited without writing the port file, with the
    // server's log as the message.
    if (!up || !std::filesystem::exists(port_file))
        throw std::runtime_error("release server did not start: " + process_->log());
    // The file's text, for example "43121\n", becomes 43121.
    port_ = static_cast<uint16_t>(std::stoul(read_text(port_file)));
}

ReleaseServer::~ReleaseServer() = default;

std::string ReleaseServer::base_url() const {
    return (https_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

// relative_path drops the leading "/". For example, "/dist-tags/x.json" lands at
// root_/dist-tags/x.json instead of at the filesystem root.
void ReleaseServer::put(const std::string& path, std::string_view bytes) const {
    write_text(root_ / std::filesystem::path(path).relative_path(), std::string(bytes));
}

// The whole entry for `path` is replaced, and the complete table for every path is rewritten.
void ReleaseServer::set(const std::string& path, const PathSwitches& switches) {
    switches_[path] = switches;
    write_control();
}

void ReleaseServer::clear_switches() {
    switches_.clear();
    write_control();
}

// Each path becomes an object holding only the fields that are set, plus "length", which is always
// written. With no switches, the file holds "{}".
void ReleaseServer::write_control() const {
    nlohmann::json table = nlohmann::json::object();
    for (const auto& [path, s] : switches_) {
        nlohmann::json j = nlohmann::json::object();
        if (s.status) j["status"] = *s.status;
        if (s.body) j["body"] = *s.body;
        switch (s.length) {
            case PathSwitches::Length::content_length: j["length"] = "content-length"; break;
            case PathSwitches::Length::chunked: j["length"] = "chunked"; break;
            case PathSwitches::Length::close: j["length"] = "close"; break;
        }
        if (s.chunk_size) j["chunk_size"] = *s.chunk_size;
        if (s.delay_seconds) j["delay"] = *s.delay_seconds;
        if (s.hold_file) j["hold_file"] = *s.hold_file;
        if (s.truncate_after) j["truncate_after"] = *s.truncate_after;
        if (s.stall_after) j["stall_after"] = *s.stall_after;
        if (s.stall_seconds) j["stall_seconds"] = *s.stall_seconds;
        if (s.content_type) j["content_type"] = *s.content_type;
        if (s.charset) j["charset"] = *s.charset;
        if (s.redirect) j["redirect"] = *s.redirect;
        if (s.redirect_status) j["redirect_status"] = *s.redirect_status;
        if (!s.headers.empty()) j["headers"] = s.headers;
        table[path] = j;
    }
    // Replaced whole, so the server never reads half a file.
    auto tmp = control_;
    tmp += ".tmp";
    write_text(tmp, table.dump());
    // A rename within one folder replaces the target in one step on POSIX, so readers see either
    // the old or the new table.
    std::filesystem::rename(tmp, control_);
}

// Each non-empty line is one JSON object. A line that does not parse, or lacks any of the six
// keys, makes this throw, because parse and at() throw.
std::vector<LoggedRequest> ReleaseServer::requests() const {
    std::vector<LoggedRequest> out;
    std::istringstream lines(read_text(log_));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        auto j = nlohmann::json::parse(line);
        LoggedRequest r;
        r.method = j.at("method").get<std::string>();
        r.path = j.at("path").get<std::string>();
        r.peer_port = j.at("peer_port").get<uint16_t>();
        r.proxy_authorization = j.at("proxy_authorization").get<bool>();
        r.authorization = j.at("authorization").get<bool>();
        r.headers = j.at("headers").get<std::map<std::string, std::string>>();
        out.push_back(std::move(r));
    }
    return out;
}

// Exact match on the logged path, which is percent-decoded and has no query.
std::vector<LoggedRequest> ReleaseServer::requests_for(std::string_view path) const {
    std::vector<LoggedRequest> out;
    for (auto& r : requests())
        if (r.path == path) out.push_back(std::move(r));
    return out;
}

}  // namespace baydock::test
