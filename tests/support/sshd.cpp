#include "support/sshd.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "common/os_error.hpp"
#include "common/process.hpp"
#include "common/sha256.hpp"

namespace baydock::test {
namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";  // sshd refuses to start by a relative name

std::string run_or_throw(const std::vector<std::string>& argv) {
    auto out = common::run_process({.argv = argv});
    if (!out) throw std::runtime_error(argv[0] + ": " + out.error());
    if (!out->status.success())
        throw std::runtime_error(argv[0] + " failed (" + out->status.text() + "): " + out->stderr_bytes);
    return out->stdout_bytes;
}

// Every test program on the machine logs in as the one system user, so all of them must
// agree on its password: a password of their own made programs that ran at the same time
// (ctest -j, the upload benchmark beside the tests) reset it under each other. The first
// program makes it and keeps it in a root-only file; later ones read it under a lock.
constexpr const char* kPasswordFile = "/run/baydock-sftp-test.password";

std::string system_error(const std::string& what) { return what + ": " + common::last_os_error(); }

std::string shared_password() {
    int fd = ::open(kPasswordFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error(system_error(std::string("open ") + kPasswordFile));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }  // also releases the lock
    } closer{fd};
    if (::flock(fd, LOCK_EX) != 0) throw std::runtime_error(system_error(std::string("flock ") + kPasswordFile));
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw std::runtime_error(system_error(std::string("fstat ") + kPasswordFile));
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        throw std::runtime_error(std::string(kPasswordFile) + " is not a private file of this user");

    char text[64] = {};
    ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n < 0) throw std::runtime_error(system_error(std::string("read ") + kPasswordFile));
    std::string secret(text, static_cast<size_t>(n));
    if (secret.size() == 27 && secret.starts_with("pw-")) return secret;

    unsigned char bytes[12];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("RAND_bytes failed");
    secret = "pw-" + common::to_hex(std::string_view(reinterpret_cast<char*>(bytes), sizeof bytes));
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, secret.data(), secret.size(), 0) != static_cast<ssize_t>(secret.size()))
        throw std::runtime_error(system_error(std::string("write ") + kPasswordFile));
    return secret;
}

// The test user exists with a home folder and a usable shell (sshd refuses accounts
// without one), and has the password that every test program shares. Setting it again
// with the same value is harmless to servers of other programs that are running.
void prepare_user() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!::getpwnam(Sshd::user().c_str())) {
            auto out = common::run_process({.argv = {"useradd", "-m", "-s", "/bin/sh", Sshd::user()}});
            // Another test program may have created it a moment ago.
            if (!::getpwnam(Sshd::user().c_str()))
                throw std::runtime_error("useradd failed: " + (out ? out->stderr_bytes : out.error()));
        }
        // chpasswd reads "user:password" on its standard input, keeping it off argv.
        FILE* pipe = ::popen("chpasswd", "w");
        if (!pipe) throw std::runtime_error("could not start chpasswd");
        std::fprintf(pipe, "%s:%s\n", Sshd::user().c_str(), Sshd::password().c_str());
        if (::pclose(pipe) != 0) throw std::runtime_error("chpasswd failed");
    });
}

}  // namespace

const std::string& Sshd::user() {
    // One user per checkout, so that a checkout's tests never depend on an account that
    // another checkout on the same machine is setting up or removing.
    static const std::string name =
        fmt::format("bdsftp-{:08x}", static_cast<uint32_t>(std::hash<std::string>{}(BAYDOCK_SOURCE_DIR)));
    return name;
}

const std::string& Sshd::password() {
    static const std::string secret = shared_password();
    return secret;
}

std::string make_ed25519_key(const std::filesystem::path& private_key) {
    run_or_throw({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "baydock-test", "-f", private_key.string()});
    std::string line = read_text(private_key.string() + ".pub");
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

Sshd::Sshd(SshdOptions options) {
    prepare_user();
    const passwd* pw = ::getpwnam(user().c_str());
    if (!pw) throw std::runtime_error("test user vanished");

    // Privilege separation needs this folder; a fresh machine may not have it.
    ::mkdir("/run/sshd", 0755);

    auto host_key = dir_ / "host_key";
    if (options.host_key == SshdHostKey::ed25519) {
        make_ed25519_key(host_key);
    } else {
        run_or_throw({"ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-N", "", "-f", host_key.string()});
    }

    // The user must reach its upload folder and authorized keys through our folder.
    ::chmod(dir_.path().c_str(), 0711);
    upload_root_ = dir_ / "upload";
    std::filesystem::create_directories(upload_root_);
    if (::chown(upload_root_.c_str(), pw->pw_uid, pw->pw_gid) != 0) throw std::runtime_error("chown failed");
    auto authorized_keys = dir_ / "authorized_keys";
    std::string keys;
    for (const auto& k : options.authorized_keys) keys += k + "\n";
    write_text(authorized_keys, keys);
    ::chmod(authorized_keys.c_str(), 0644);

    port_ = free_tcp_port();
    auto config = dir_ / "sshd_config";
    write_text(config, "Port " + std::to_string(port_) +
                           "\n"
                           "ListenAddress 127.0.0.1\n"
                           "HostKey " + host_key.string() + "\n"
                           "PidFile " + (dir_ / "sshd.pid").string() + "\n"
                           "AuthorizedKeysFile " + authorized_keys.string() + "\n"
                           "AllowUsers " + user() + "\n"
                           "PasswordAuthentication yes\n"
                           "KbdInteractiveAuthentication no\n"
                           "PubkeyAuthentication yes\n"
                           "PermitRootLogin no\n"
                           "UsePAM no\n"
                           "StrictModes no\n"
                           "UseDNS no\n"
                           "MaxStartups 100\n"
                           "Subsystem sftp internal-sftp\n"
                           "LogLevel VERBOSE\n");

    // -D: stay in the foreground; -e: log to standard error, which goes to the log file.
    process_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{kSshd, "-D", "-e", "-f", config.string()}, dir_ / "sshd.log");
    if (!wait_for_tcp(port_, std::chrono::seconds(10)))
        throw std::runtime_error("sshd did not start listening: " + log());
}

Sshd::~Sshd() { process_.reset(); }

std::string Sshd::host_public_key() const {
    std::string line = read_text(dir_.path() / "host_key.pub");
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

std::string Sshd::host_key_fingerprint() const {
    std::string out = run_or_throw({"ssh-keygen", "-l", "-E", "sha256", "-f", (dir_.path() / "host_key.pub").string()});
    size_t start = out.find("SHA256:");
    if (start == std::string::npos) throw std::runtime_error("ssh-keygen -l gave no fingerprint: " + out);
    return out.substr(start, out.find(' ', start) - start);
}

std::string Sshd::keyscan(bool hashed) const {
    std::vector<std::string> argv = {"ssh-keyscan", "-T", "10", "-p", std::to_string(port_)};
    if (hashed) argv.push_back("-H");
    argv.push_back("127.0.0.1");
    std::string out = run_or_throw(argv);
    if (out.find("127.0.0.1") == std::string::npos && out.find("|1|") == std::string::npos)
        throw std::runtime_error("ssh-keyscan found no key: " + out);
    return out;
}

std::vector<pid_t> Sshd::connection_processes() const {
    // Every process whose parent chain leads to the listener, found through /proc.
    std::map<pid_t, pid_t> parent;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = read_text(entry.path() / "stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        int ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) == 1) parent[std::stoi(name)] = ppid;
    }
    std::vector<pid_t> out;
    const pid_t root = process_ ? process_->pid() : -1;
    for (const auto& [pid, ppid] : parent) {
        for (pid_t up = ppid; up > 1; up = parent.contains(up) ? parent[up] : 0) {
            if (up == root) {
                out.push_back(pid);
                break;
            }
        }
    }
    return out;
}

std::string Sshd::log() const { return read_text(dir_.path() / "sshd.log"); }

}  // namespace baydock::test
