// Uploads one file to a loopback OpenSSH sshd with our sftp_upload and with OpenSSH's
// own `sftp -b` put, in one run, and prints both throughputs and their ratio.
//
// Size: BAYDOCK_SFTP_BENCH_BYTES (default 16 MiB so CI stays quick; 536870912 for the
// 512 MiB figure). Needs root (the sshd fixture creates its test user).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/process.hpp"
#include "common/sha256.hpp"
#include "main/commands/sftp_upload.hpp"
#include "support/sshd.hpp"
#include "support/test_support.hpp"

namespace {

using namespace baydock;
using Clock = std::chrono::steady_clock;

uint64_t bench_size() {
    const char* env = std::getenv("BAYDOCK_SFTP_BENCH_BYTES");
    // strtoull reads the leading digits; text that starts with none gives 0.
    if (env && *env) return std::strtoull(env, nullptr, 10);
    return 16ull << 20;
}

// Incompressible enough that nothing on the path can cheat, written in 1 MiB steps.
void make_source(const std::filesystem::path& path, uint64_t size) {
    auto out = common::OutputFile::create(path);
    if (!out) throw std::runtime_error(out.error());
    // A 1 MiB block, filled again for every write.
    std::string block(1 << 20, '\0');
    uint64_t state = 0x9e3779b97f4a7c15ull;
    for (uint64_t done = 0; done < size;) {
        for (auto& c : block) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            // Each byte is the low byte of the state after one xorshift step.
            c = static_cast<char>(state);
        }
        // The last step can be shorter: 1.5 MiB is written as 1 MiB and then 512 KiB.
        size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), size - done));
        if (auto w = out->write_all(std::string_view(block.data(), n)); !w) throw std::runtime_error(w.error());
        done += n;
    }
    if (auto c = out->close(); !c) throw std::runtime_error(c.error());
}

std::string digest(const std::filesystem::path& path) {
    auto d = common::sha256_of_file(path);
    // Throws, so an unreadable source or remote copy ends the bench with its path in the message.
    if (!d) throw std::runtime_error(path.string() + ": " + d.error());
    return *d;
}

double mib_per_s(uint64_t bytes, Clock::duration took) {
    // Bytes to MiB, then divided by seconds: 16 MiB in 0.5 s gives 32.0.
    return static_cast<double>(bytes) / (1024.0 * 1024.0) / std::chrono::duration<double>(took).count();
}

int run() {
    const uint64_t size = bench_size();
    test::TempDir work("sftpbench");
    const std::string client_key = (work / "client_key").string();
    // The public key text goes to the server's authorized_keys; the private key file is what
    // OpenSSH's sftp uses with -i.
    const std::string client_pub = test::make_ed25519_key(client_key);
    test::Sshd server(test::SshdOptions{.authorized_keys = {client_pub}});

    const auto home = work / "home";
    std::filesystem::create_directories(home / ".ssh");
    // The scanned host keys are written as known_hosts, and HOME points at this folder for the
    // rest of run, so a client that looks under $HOME/.ssh finds them.
    test::write_text(home / ".ssh" / "known_hosts", server.keyscan());
    test::ScopedEnv home_env("HOME", home.string());

    const auto source = work / "payload.bin";
    make_source(source, size);
    // Hashed before either upload, as the reference for both remote copies.
    const std::string source_digest = digest(source);

    // Ours: one run of the command, events counted as the page would receive them.
    const auto ours_dir = server.upload_root() / "ours";
    uint64_t events = 0;
    // Our time covers the whole command, including connecting and password authentication, not
    // just the data transfer.
    auto started = Clock::now();
    auto reply = commands::sftp_upload({.host = "127.0.0.1",
                                        .port = server.port(),
                                        .username = test::Sshd::user(),
                                        .password = test::Sshd::password(),
                                        .local_path = source.string(),
                                        .remote_dir = ours_dir.string()},
                                       [&](const commands::SftpProgress&) { ++events; });
    const auto ours_took = Clock::now() - started;
    if (!reply) throw std::runtime_error("sftp_upload: " + reply.error());

    // OpenSSH: key authentication (no sshpass here), the same known_hosts, strict.
    const auto batch = work / "batch";
    // The batch holds a single put, from the local file to openssh.bin in the upload root.
    test::write_text(batch, fmt::format("put {} {}\n", source.string(), (server.upload_root() / "openssh.bin").string()));
    started = Clock::now();
    // BatchMode rules out any prompt, IdentitiesOnly limits authentication to client_key, and
    // strict host checking fails on a key that is not in the scanned file.
    auto openssh = common::run_process(
        {.argv = {"sftp", "-q", "-b", batch.string(), "-P", std::to_string(server.port()), "-i", client_key, "-o",
                  "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes", "-o",
                  "UserKnownHostsFile=" + (home / ".ssh" / "known_hosts").string(), test::Sshd::user() + "@127.0.0.1"}});
    // OpenSSH's time also includes starting the process and the handshake.
    const auto openssh_took = Clock::now() - started;
    if (!openssh) throw std::runtime_error("sftp: " + openssh.error());
    if (!openssh->status.success())
        throw std::runtime_error("sftp " + openssh->status.text() + ": " + openssh->stderr_bytes);

    // Our copy is looked for under the local file's own name inside ours_dir.
    if (digest(ours_dir / "payload.bin") != source_digest) throw std::runtime_error("our remote copy differs");
    if (digest(server.upload_root() / "openssh.bin") != source_digest)
        throw std::runtime_error("OpenSSH's remote copy differs");

    const double ours = mib_per_s(size, ours_took);
    const double theirs = mib_per_s(size, openssh_took);
    std::printf("file: %.1f MiB, %llu progress events\n", static_cast<double>(size) / (1 << 20),
                static_cast<unsigned long long>(events));
    std::printf("sftp_upload:   %8.1f MiB/s (%.3f s)\n", ours, std::chrono::duration<double>(ours_took).count());
    std::printf("OpenSSH sftp:  %8.1f MiB/s (%.3f s)\n", theirs, std::chrono::duration<double>(openssh_took).count());
    // For example, 80 against 120 MiB/s gives 0.67x; below 0.50x is printed but does not change
    // the exit status.
    std::printf("ratio (ours / OpenSSH): %.2fx (target at least 0.50x)\n", ours / theirs);
    return 0;
}

}  // namespace

int main() {
    try {
        // Every failure above is thrown, and is reported here with exit status 1.
        return run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sftp_upload_bench: %s\n", e.what());
        return 1;
    }
}
