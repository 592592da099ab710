// A real OpenSSH sshd on 127.0.0.1 for the SFTP tests and the upload benchmark: its own
// configuration, host key, log and upload folder, and a test user with a password.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace baydock::test {

enum class SshdHostKey { ed25519, rsa };

struct SshdOptions {
    SshdHostKey host_key = SshdHostKey::ed25519;
    // Public key lines ("ssh-ed25519 AAAA...") that may log in as the test user.
    std::vector<std::string> authorized_keys;
};

// Starts sshd at construction (throws std::runtime_error when it cannot) and stops it
// at destruction. Needs root: it creates the test user when missing and sets its
// password. The password is random, made once per machine and kept in a root-only file,
// so every server of every test program that runs at the same time agrees on it.
class Sshd {
public:
    explicit Sshd(SshdOptions options = {});
    ~Sshd();
    Sshd(const Sshd&) = delete;
    Sshd& operator=(const Sshd&) = delete;

    uint16_t port() const { return port_; }
    static const std::string& user();
    static const std::string& password();

    // The host key's public line as ssh-keygen wrote it ("ssh-ed25519 AAAA... comment").
    std::string host_public_key() const;
    // Its fingerprint as `ssh-keygen -l` shows it ("SHA256:...").
    std::string host_key_fingerprint() const;
    // What `ssh-keyscan -p PORT 127.0.0.1` prints, optionally with hashed host names.
    std::string keyscan(bool hashed = false) const;

    // A folder that the test user owns and may write into; removed with the server.
    const std::filesystem::path& upload_root() const { return upload_root_; }
    // The processes sshd started for client connections (not the listener itself).
    std::vector<pid_t> connection_processes() const;
    // sshd's own log (LogLevel VERBOSE), read now.
    std::string log() const;

private:
    TempDir dir_{"sshd"};
    uint16_t port_ = 0;
    std::filesystem::path upload_root_;
    std::unique_ptr<BackgroundProcess> process_;
};

// Makes an unencrypted ed25519 key pair at `private_key` (and `private_key`.pub) with
// ssh-keygen; returns the public line.
std::string make_ed25519_key(const std::filesystem::path& private_key);

}  // namespace baydock::test
