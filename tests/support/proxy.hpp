// A real forward proxy for tests: tinyproxy on 127.0.0.1 with its own configuration,
// optional basic authentication, CONNECT to any port, and a log that proves what passed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_support.hpp"

namespace baydock::test {

class TinyProxy {
public:
    // tinyproxy takes only letters, digits, ".", "-" and "_" in these.
    struct Credentials {
        std::string username;
        std::string password;
    };

    // Throws when tinyproxy does not listen within ten seconds.
    explicit TinyProxy(std::optional<Credentials> credentials = std::nullopt);
    ~TinyProxy();
    TinyProxy(const TinyProxy&) = delete;
    TinyProxy& operator=(const TinyProxy&) = delete;

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT"
    std::string url() const;

    // The request lines tinyproxy accepted for forwarding, oldest first:
    // "GET http://127.0.0.1:8000/a HTTP/1.1", "CONNECT 127.0.0.1:8443 HTTP/1.1".
    std::vector<std::string> requests() const;
    // Waits (bounded) until a request line containing `needle` shows in the log.
    bool saw_request(std::string_view needle,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) const;
    std::string log() const;

private:
    TempDir dir_{"bd-px"};
    uint16_t port_ = 0;
    std::unique_ptr<BackgroundProcess> process_;
};

}  // namespace baydock::test
