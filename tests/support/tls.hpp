// A throw-away certificate authority and a server certificate it signed, for tests of
// the HTTPS paths: nothing in them is trusted outside the test that made them.
#pragma once

#include <filesystem>

#include "support/test_support.hpp"

namespace baydock::test {

// Made with the openssl command in its own TempDir; throws when openssl fails.
// The server certificate names 127.0.0.1 and localhost.
class TestCertificates {
public:
    TestCertificates();

    const std::filesystem::path& ca_file() const { return ca_file_; }         // trust this
    const std::filesystem::path& server_cert() const { return server_cert_; }  // PEM chain
    const std::filesystem::path& server_key() const { return server_key_; }

private:
    TempDir dir_{"bd-tls"};
    std::filesystem::path ca_file_;
    std::filesystem::path server_cert_;
    std::filesystem::path server_key_;
};

}  // namespace baydock::test
