// tinyproxy started with a configuration of our own, and its log read back.
#include "support/proxy.hpp"

#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

namespace baydock::test {

// Each attempt picks a port, writes a configuration naming it, and starts tinyproxy in the
// foreground (-d) so its exit can be seen. The loop ends at the first attempt whose process is
// running and accepting on the port. After five failed attempts it throws with the log.
TinyProxy::TinyProxy(std::optional<Credentials> credentials) {
    // The port is chosen before tinyproxy binds it, so another process may take it in
    // between: try a few.
    for (int attempt = 0; attempt < 5 && !process_; ++attempt) {
        port_ = free_tcp_port();
        std::string config = fmt::format(
            "Port {}\n"
            "Listen 127.0.0.1\n"
            "Timeout 60\n"
            "LogFile \"{}\"\n"
            "LogLevel Info\n"
            "PidFile \"{}\"\n"
            "MaxClients 32\n"
            "Allow 127.0.0.1\n",
            port_, (dir_ / "tinyproxy.log").string(), (dir_ / "tinyproxy.pid").string());
        // No ConnectPort line: CONNECT is allowed to every port.
        if (credentials) config += fmt::format("BasicAuth {} {}\n", credentials->username, credentials->password);
        write_text(dir_ / "tinyproxy.conf", config);
        auto process = std::make_unique<BackgroundProcess>(
            std::vector<std::string>{"tinyproxy", "-d", "-c", (dir_ / "tinyproxy.conf").string()},
            dir_ / "tinyproxy.out");
        // The wait ends early when the process exits, as when another process took the port first,
        // so a lost race does not cost the full ten seconds before the next attempt.
        bool up = wait_until([&] { return !process->running() || wait_for_tcp(port_, std::chrono::milliseconds(0)); },
                             std::chrono::seconds(10));
        // A process that answered but then died is not kept. Its object is dropped at the end of
        // this pass and the next attempt writes a fresh configuration.
        if (up && process->running()) process_ = std::move(process);
    }
    // log() joins the configured log file with the captured output, which holds what tinyproxy
    // printed before it could log.
    if (!process_) throw std::runtime_error("tinyproxy did not start: " + log());
}

TinyProxy::~TinyProxy() = default;

std::string TinyProxy::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::string TinyProxy::log() const {
    return read_text(dir_ / "tinyproxy.log") + read_text(dir_ / "tinyproxy.out");
}

std::vector<std::string> TinyProxy::requests() const {
    std::vector<std::string> out;
    std::istringstream lines(read_text(dir_ / "tinyproxy.log"));
    std::string line;
    const std::string_view marker = "]: Request (file descriptor ";
    while (std::getline(lines, line)) {
        size_t at = line.find(marker);
        if (at == std::string::npos) continue;
        size_t colon = line.find("): ", at + marker.size());
        if (colon != std::string::npos) out.push_back(line.substr(colon + 3));
    }
    return out;
}

// Polls requests() until one line contains `needle` as a substring, or the timeout passes.
bool TinyProxy::saw_request(std::string_view needle, std::chrono::milliseconds timeout) const {
    return wait_until(
        [&] {
            for (const auto& r : requests())
                if (r.find(needle) != std::string::npos) return true;
            return false;
        },
        timeout);
}

}  // namespace baydock::test
