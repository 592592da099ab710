// The SFTP tests' sshd for test programs that are not written in C++ (the page's browser
// tests): the same Sshd fixture as the C++ tests, driven over standard streams.
//
// Standard output, first line: {"port":P,"user":U,"password":W,"keyscan":TEXT,
// "hostKey":LINE,"uploadRoot":DIR}, or {"error":TEXT} when sshd cannot start (exit 2).
// Standard input: the line "log" answers {"log":TEXT}, sshd's log as it stands. At the
// end of input the server is stopped and the program exits 0.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/sshd.hpp"

int main() {
    using baydock::test::Sshd;
    std::unique_ptr<Sshd> server;
    try {
        server = std::make_unique<Sshd>();
        nlohmann::ordered_json ready = {
            {"port", server->port()},
            {"user", Sshd::user()},
            {"password", Sshd::password()},
            {"keyscan", server->keyscan()},
            {"hostKey", server->host_public_key()},
            {"uploadRoot", server->upload_root().string()},
        };
        std::cout << ready.dump() << std::endl;
    } catch (const std::exception& e) {
        std::cout << nlohmann::json{{"error", e.what()}}.dump() << std::endl;
        return 2;
    }
    for (std::string line; std::getline(std::cin, line);) {
        if (line == "log") std::cout << nlohmann::json{{"log", server->log()}}.dump() << std::endl;
    }
    return 0;
}
