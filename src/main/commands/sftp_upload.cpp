/*
 * Uploads one local file, or the regular files directly inside one local folder, to an SFTP server
 * with password authentication. sftp_upload lists and checks the local files first, then a
 * Connection opens TCP (connect_tcp tries each resolved address under one shared deadline), runs
 * the libssh2 handshake while a receive callback keeps the server's first bytes, checks the host
 * key against known_hosts before the password is sent, and starts SFTP. Each file is then written
 * chunk by chunk, with progress given to the optional callback after every chunk. Connection owns
 * the socket, SSH session and SFTP session; the first failing step ends the run with its error
 * text.
 */
#include "main/commands/sftp_upload.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <libssh2.h>
#include <libssh2_sftp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/fs.hpp"
#include "common/os_error.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "main/commands/known_hosts.hpp"

namespace baydock::commands {
namespace {

// Size of each local read; one read is sent with as many SFTP writes as it takes.
constexpr size_t kChunkBytes = 65536;
constexpr long kRemoteFolderMode = 0755;
constexpr long kRemoteFileMode = 0644;
// The first bytes the server sends (its identification and KEXINIT) are kept to explain
// a failed handshake; this is far more than both need.
constexpr size_t kSniffLimit = 64 * 1024;

// The library is started once per process; `rc` is static, so every later call returns the same
// failure as the first without trying again.
Result<void> start_libssh2() {
    static std::once_flag once;
    static int rc = 0;
    std::call_once(once, [] {
        // OpenSSL first; libssh2 must not initialise it a second time.
        OPENSSL_init_crypto(0, nullptr);
        rc = libssh2_init(LIBSSH2_INIT_NO_CRYPTO);
        // Cleanup is registered only after a successful start, so libssh2_exit never runs for a
        // library that did not start.
        if (rc == 0) std::atexit([] { libssh2_exit(); });
    });
    if (rc != 0) return fail(fmt::format("Failed to initialize the SSH library: error {}", rc));
    return {};
}

// --- local side -----------------------------------------------------------------------

bool is_regular_file(const std::string& path) {
    // stat follows symbolic links, so a link to a regular file counts as one; any stat failure
    // counts as not a file.
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Steps 1 and 2: the files to send, in the order the folder listing gives them.
Result<std::vector<std::filesystem::path>> list_local_files(const std::string& local_path) {
    // A NUL would cut the path short at every system call, which would then look at
    // another file than the one named; nothing exists by such a name.
    struct stat st{};
    if (local_path.find('\0') != std::string::npos || ::stat(local_path.c_str(), &st) != 0)
        return fail(fmt::format("Local path does not exist: {}", local_path));

    // Only the folder's own entries are taken, not those of its subfolders; a path that is neither
    // a regular file nor a folder leaves the list empty and fails below.
    std::vector<std::filesystem::path> files;
    if (S_ISREG(st.st_mode)) {
        files.emplace_back(local_path);
    } else if (S_ISDIR(st.st_mode)) {
        auto dir = common::list_folder(local_path.c_str());
        if (!dir) return fail(fmt::format("Failed to read local directory: {}", dir.error()));
        while (const dirent* entry = ::readdir(dir->get())) {
            std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            auto path = std::filesystem::path(local_path) / std::string(name);
            if (is_regular_file(path.string())) files.push_back(std::move(path));
        }
    }
    // Also reached for a folder that holds no regular files.
    if (files.empty()) return fail("No files found to upload");

    // Undecodable names would all become "unknown" on the server and overwrite each
    // other, so they are refused while nothing has been sent.
    for (const auto& file : files) {
        // Only the file name is checked, as only it reaches the server; the message shows the
        // whole path made readable.
        std::string name = file.filename().string();
        if (!common::is_valid_utf8(name))
            return fail(fmt::format("Local file name is not valid UTF-8: {}", common::lossy_utf8(file.string())));
    }
    return files;
}

// A file that cannot be examined adds nothing to the total; sizes are read once, before any file
// is sent.
uint64_t file_size_or_zero(const std::filesystem::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

// HOME is used when set and non-empty, else the user's password database entry; when both fail the
// home stays empty and the result is the relative path ".ssh/known_hosts".
std::filesystem::path default_known_hosts() {
    std::string home;
    if (const char* env = std::getenv("HOME"); env && *env) {
        home = env;
    } else {
        passwd pw{};
        passwd* found = nullptr;
        std::vector<char> buffer(16384);
        if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found) home = pw.pw_dir;
    }
    return std::filesystem::path(home) / ".ssh" / "known_hosts";
}

// "" and "a.txt" give "a.txt"; "/srv/" and "/srv" both give "/srv/a.txt".
std::string remote_path_for(const std::string& remote_dir, const std::string& name) {
    if (remote_dir.empty()) return name;
    if (remote_dir.back() == '/') return remote_dir + name;
    return remote_dir + "/" + name;
}

// --- the connection -------------------------------------------------------------------

using Socket = common::UniqueFd;

// Waits for a non-blocking connect until `deadline`; 0 when connected, else the errno.
int finish_connect(int fd, std::chrono::steady_clock::time_point deadline) {
    // The time left is recomputed on every turn, so interrupted or empty waits never stretch past
    // the deadline; each poll is capped at one hour so the count fits in an int. Once the socket
    // is writable, SO_ERROR holds the outcome of the connect.
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return ETIMEDOUT;
        pollfd p{fd, POLLOUT, 0};
        int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000 * 60 * 60)));
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return errno;
        if (rc == 0) continue;  // the deadline check above ends it
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
        return err;
    }
}

// "[::1]" as users write an IPv6 address next to a port is the address "::1"; any other
// host is looked up as given.
std::string address_of(const std::string& host) {
    // "[::1]" gives "::1"; "[]" is too short and is kept as it is.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

// Every address of the host in turn, all within one time-out. `shown` is the
// host as the user gave it, for the message.
Result<Socket> connect_tcp(const std::string& shown, const std::string& host, uint16_t port,
                           std::chrono::seconds timeout) {
    const std::string address = fmt::format("{}:{}", shown, port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The service is always the decimal port, so no service name lookup is needed; AF_UNSPEC
    // allows both IPv4 and IPv6 addresses.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (gai != 0) {
        // EAI_SYSTEM means the reason is in errno rather than in the resolver's own codes.
        std::string why = gai == EAI_SYSTEM ? common::last_os_error() : std::string(::gai_strerror(gai));
        return fail(fmt::format("Failed to connect to {}: {}", address, why));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);

    // One deadline for all addresses: a slow first address uses up the time of the later ones.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int last_error = 0;
    for (const addrinfo* ai = addresses.get(); ai; ai = ai->ai_next) {
        // Non-blocking so that connect returns at once and the wait is bounded by finish_connect.
        Socket sock(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
        if (!sock) {
            last_error = errno;
            continue;
        }
        int err = 0;
        if (::connect(sock.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
            // An interrupted non-blocking connect goes on in the background, like one in progress.
            err = (errno == EINPROGRESS || errno == EINTR) ? finish_connect(sock.get(), deadline) : errno;
        }
        if (err != 0) {
            last_error = err;
            // A time-out leaves no time for the next address; other errors, such as a refused
            // connection, go on to it.
            if (err == ETIMEDOUT) break;
            continue;
        }
        // libssh2 keeps its own non-blocking mode and restores the one it found.
        int flags = ::fcntl(sock.get(), F_GETFL);
        ::fcntl(sock.get(), F_SETFL, flags & ~O_NONBLOCK);
        int one = 1;
        ::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return sock;
    }
    // last_error stays 0 only when the loop saw no address at all.
    if (last_error == 0) return fail(fmt::format("Failed to connect to {}: could not resolve to any addresses", address));
    return fail(fmt::format("Failed to connect to {}: {}", address, common::os_error_text(last_error)));
}

// What the server said before and during the key exchange, for a handshake error.
struct Sniffer {
    // Holds at most kSniffLimit bytes; `active` is cleared once the handshake succeeds, so nothing
    // received after it is kept.
    std::string bytes;
    bool active = true;
};

// Stands in for libssh2's own receive: bytes go through unchanged and errors come back as negative
// errno values, with EWOULDBLOCK reported as -EAGAIN. `abstract` points to the Sniffer given at
// session creation.
LIBSSH2_RECV_FUNC(sniffing_recv) {
    ssize_t n = ::recv(socket, buffer, length, flags);
    if (n < 0) return errno == EWOULDBLOCK ? -EAGAIN : -errno;
    auto* sniffer = static_cast<Sniffer*>(*abstract);
    if (n > 0 && sniffer && sniffer->active && sniffer->bytes.size() < kSniffLimit) {
        // With 60000 bytes already kept and n = 8192, keep = 65536 - 60000 = 5536.
        size_t keep = std::min(static_cast<size_t>(n), kSniffLimit - sniffer->bytes.size());
        sniffer->bytes.append(static_cast<const char*>(buffer), keep);
    }
    return n;
}

// The host key algorithms of the server's KEXINIT, or nothing when it cannot be read.
std::vector<std::string> offered_host_key_algorithms(std::string_view data) {
    // Skips lines up to the "SSH-" identification, then reads the first binary packet: 4 bytes of
    // length and 1 of padding length, the message number, a 16-byte cookie, then length-prefixed
    // name lists, of which the first is the key exchange list and the second the host key list.
    // Any byte short of that gives an empty list.
    size_t pos = 0;
    for (;;) {  // lines before the "SSH-" identification are allowed
        size_t eol = data.find('\n', pos);
        if (eol == std::string_view::npos) return {};
        bool identification = data.substr(pos).starts_with("SSH-");
        pos = eol + 1;
        if (identification) break;
    }
    auto u32 = [&](size_t at) -> std::optional<size_t> {
        if (at + 4 > data.size()) return std::nullopt;
        auto b = [&](size_t i) { return static_cast<size_t>(static_cast<unsigned char>(data[at + i])); };
        // Big-endian, as SSH writes every 32-bit length.
        return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
    };
    size_t p = pos + 5;  // packet length, padding length
    constexpr char kKexInit = 20;
    if (p >= data.size() || data[p] != kKexInit) return {};
    p += 1 + 16;  // message number, cookie
    auto kex_len = u32(p);
    if (!kex_len) return {};
    // Steps over the key exchange list to the host key list that follows it.
    p += 4 + *kex_len;
    auto host_key_len = u32(p);
    if (!host_key_len || p + 4 + *host_key_len > data.size()) return {};
    std::string_view list = data.substr(p + 4, *host_key_len);
    std::vector<std::string> out;
    while (!list.empty()) {
        size_t comma = list.find(',');
        out.emplace_back(list.substr(0, comma));
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return out;
}

struct SessionFree {
    // Released without a disconnect message; the socket closes after.
    void operator()(LIBSSH2_SESSION* s) const { libssh2_session_free(s); }
};
struct SftpShutdown {
    void operator()(LIBSSH2_SFTP* s) const { libssh2_sftp_shutdown(s); }
};
// The result of closing is discarded.
struct HandleClose {
    void operator()(LIBSSH2_SFTP_HANDLE* h) const { (void)libssh2_sftp_close_handle(h); }
};

// The names OpenSSH uses for these key types, for messages only.
std::string host_key_type_name(int type) {
    switch (type) {
        case LIBSSH2_HOSTKEY_TYPE_RSA: return "ssh-rsa";
        case LIBSSH2_HOSTKEY_TYPE_DSS: return "ssh-dss";
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_256: return "ecdsa-sha2-nistp256";
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_384: return "ecdsa-sha2-nistp384";
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_521: return "ecdsa-sha2-nistp521";
        case LIBSSH2_HOSTKEY_TYPE_ED25519: return "ssh-ed25519";
        default: return "unknown";
    }
}

// "SHA256:..." as ssh-keygen -l shows it, so the user can compare it with the server's.
std::string fingerprint(LIBSSH2_SESSION* session) {
    // SHA-256 gives 32 bytes, which base64 turns into 44 characters ending in one "="; 64 bytes
    // leaves room for them and the terminating NUL. The padding is stripped below to match
    // ssh-keygen's display.
    const char* hash = libssh2_hostkey_hash(session, LIBSSH2_HOSTKEY_HASH_SHA256);
    if (!hash) return "SHA256:?";
    unsigned char encoded[64] = {};
    int n = EVP_EncodeBlock(encoded, reinterpret_cast<const unsigned char*>(hash), 32);
    std::string text(reinterpret_cast<char*>(encoded), static_cast<size_t>(n));
    while (!text.empty() && text.back() == '=') text.pop_back();
    return "SHA256:" + text;
}

// One run's connection and sessions, closed in reverse order when the run ends.
class Connection {
public:
    // `options` is kept by reference, so it must outlive the Connection.
    Connection(const std::string& host, uint16_t port, const SftpUploadOptions& options)
        : host_(host), address_(address_of(host)), port_(port), options_(options) {}

    // Also used by sftp_upload after a failed call, so it applies to any step of the run.
    std::string timeout_error() {
        // The server is gone quiet: cut the socket so closing the sessions does not wait
        // for it a second time.
        if (socket_) ::shutdown(socket_.get(), SHUT_RDWR);
        return fmt::format("SFTP server {}:{} did not answer for {} seconds", host_, port_,
                           options_.answer_timeout.count());
    }

    // libssh2's last error, so this only means something right after a call that failed.
    bool timed_out() const { return session_ && libssh2_session_last_errno(session_.get()) == LIBSSH2_ERROR_TIMEOUT; }

    // "[Session(n)] msg", or "[SFTP(n)] msg" when the server refused an SFTP request.
    std::string error_text() const {
        char* message = nullptr;
        int code = libssh2_session_last_error(session_.get(), &message, nullptr, 0);
        std::string msg = message ? message : "";
        if (code == LIBSSH2_ERROR_SFTP_PROTOCOL && sftp_)
            return fmt::format("[SFTP({})] {}", libssh2_sftp_last_error(sftp_.get()), msg);
        return fmt::format("[Session({})] {}", code, msg);
    }

    // The bare message without a code, as used for write failures.
    std::string error_message() const {
        char* message = nullptr;
        libssh2_session_last_error(session_.get(), &message, nullptr, 0);
        return message ? message : "";
    }

    // The order is fixed: TCP, library start, session with the sniffer, receive callback, answer
    // time-out, handshake, host key check, password, SFTP. Each failure checks for a time-out
    // first, so a silent server is reported as one and not as a protocol error.
    Result<void> open(const std::string& username, const std::string& password) {
        auto sock = connect_tcp(host_, address_, port_, options_.connect_timeout);
        if (!sock) return fail(sock.error());
        socket_ = std::move(*sock);

        if (auto started = start_libssh2(); !started) return started;
        // sniffer_ is declared before session_, so it outlives the session that calls back into
        // it.
        session_.reset(libssh2_session_init_ex(nullptr, nullptr, nullptr, &sniffer_));
        if (!session_) return fail("SSH handshake failed: could not create an SSH session");
        libssh2_session_callback_set(session_.get(), LIBSSH2_CALLBACK_RECV, reinterpret_cast<void*>(&sniffing_recv));
        // Applies to each blocking libssh2 call, not to the run as a whole.
        libssh2_session_set_timeout(session_.get(),
                                    std::chrono::duration_cast<std::chrono::milliseconds>(options_.answer_timeout).count());

        if (libssh2_session_handshake(session_.get(), socket_.get()) != 0) {
            if (timed_out()) return fail(timeout_error());
            return fail(handshake_error());
        }
        // From here on the traffic is encrypted and of no use for a handshake message.
        sniffer_.active = false;

        if (auto checked = check_host_key(); !checked) return checked;

        // The only place the password goes.
        if (libssh2_userauth_password_ex(session_.get(), username.data(), static_cast<unsigned>(username.size()),
                                         password.data(), static_cast<unsigned>(password.size()), nullptr) != 0) {
            if (timed_out()) return fail(timeout_error());
            return fail(fmt::format("Authentication failed for user '{}': {}", username, error_text()));
        }

        // Started only once the user is authenticated.
        sftp_.reset(libssh2_sftp_init(session_.get()));
        if (!sftp_) {
            if (timed_out()) return fail(timeout_error());
            return fail(fmt::format("Failed to initialize SFTP session: {}", error_text()));
        }
        return {};
    }

    LIBSSH2_SESSION* session() const { return session_.get(); }
    LIBSSH2_SFTP* sftp() const { return sftp_.get(); }

private:
    // The RSA hint is given only when the server listed at least one host key algorithm and every
    // one starts with "rsa-sha2-": "rsa-sha2-512,rsa-sha2-256" gets it, "rsa-sha2-512,ssh-ed25519"
    // does not, and an unreadable KEXINIT does not.
    std::string handshake_error() const {
        std::string base = error_text();
        auto offered = offered_host_key_algorithms(sniffer_.bytes);
        bool rsa_only = !offered.empty();
        for (const auto& algorithm : offered) rsa_only = rsa_only && algorithm.starts_with("rsa-sha2-");
        if (!rsa_only) return fmt::format("SSH handshake failed: {}", base);
        return fmt::format(
            "SSH handshake failed: {}: the server offers only RSA host keys with SHA-2 signatures ({}), which this "
            "program's SSH library cannot verify; give the server an Ed25519 or ECDSA host key",
            base, fmt::join(offered, ", "));
    }

    // Before anything secret is sent: the password goes only to a host we know.
    Result<void> check_host_key() {
        size_t key_length = 0;
        int key_type = LIBSSH2_HOSTKEY_TYPE_UNKNOWN;
        const char* key = libssh2_session_hostkey(session_.get(), &key_length, &key_type);
        // An empty known_hosts_path means the user's default file.
        const auto file = options_.known_hosts_path.empty() ? default_known_hosts() : options_.known_hosts_path;
        // Built from the address without brackets: "[::1]" on port 2222 gives "[::1]:2222", and
        // port 22 gives the lower-case host alone.
        const std::string name = known_hosts_name(address_, port_);
        const std::string server = fmt::format("{}:{}", host_, port_);
        // The hint names the file that was read, so the added key is found on the next run.
        const std::string add_hint = fmt::format("ssh-keyscan -p {} {} >> {}", port_, address_, file.string());
        const std::string type = host_key_type_name(key_type);
        // Checked after the texts are built; no lookup is tried without a key.
        if (!key) return fail(fmt::format("Host key verification failed for {}: the server sent no host key", server));

        auto verdict = check_known_host(session_.get(), file, name, std::string_view(key, key_length), key_type);
        if (!verdict)
            return fail(fmt::format(
                "Host key verification failed for {}: cannot read the known hosts file {}: {}. Once you have checked "
                "the server's {} key fingerprint {}, add it with: {}",
                server, file.string(), verdict.error(), type, fingerprint(session_.get()), add_hint));
        switch (*verdict) {
            case HostKeyVerdict::known: return {};
            case HostKeyVerdict::unknown:
                return fail(fmt::format(
                    "Host key verification failed for {}: the host is unknown ({} holds no {} key for {}). Once you "
                    "have checked the server's key fingerprint {}, add it with: {}",
                    server, file.string(), type, name, fingerprint(session_.get()), add_hint));
            case HostKeyVerdict::changed:
                return fail(fmt::format(
                    "Host key verification failed for {}: the host key has changed (the server offered {} key {}, "
                    "but {} holds a different one for {}). Someone may be intercepting the connection; if the "
                    "server's key was really replaced, remove the old entry with: ssh-keygen -R '{}' -f {} and add "
                    "the new one with: {}",
                    server, type, fingerprint(session_.get()), file.string(), name, name, file.string(), add_hint));
            case HostKeyVerdict::revoked:
                return fail(fmt::format("Host key verification failed for {}: the server's {} key {} is revoked in {}",
                                        server, type, fingerprint(session_.get()), file.string()));
        }
        // Reached only for a value outside the four verdicts.
        return fail("Host key verification failed");
    }

    std::string host_;     // as given, for messages
    std::string address_;  // what is connected to and looked up in known_hosts
    uint16_t port_;
    // Borrowed from the caller for the lifetime of the Connection.
    const SftpUploadOptions& options_;
    Sniffer sniffer_;
    // Declared in the order of opening: destroyed handle-last-first, socket last.
    Socket socket_;
    std::unique_ptr<LIBSSH2_SESSION, SessionFree> session_;
    std::unique_ptr<LIBSSH2_SFTP, SftpShutdown> sftp_;
};

}  // namespace

// Keys appear in this order in the payload.
common::json::Ordered to_json(const SftpProgress& progress) {
    common::json::Ordered out;
    out["current_file"] = progress.current_file;
    out["percentage"] = progress.percentage;
    out["bytes_uploaded"] = progress.bytes_uploaded;
    out["total_bytes"] = progress.total_bytes;
    return out;
}

std::string sftp_progress_payload(const SftpProgress& progress) {
    // Compact output; invalid UTF-8 in the file name is replaced instead of throwing.
    return to_json(progress).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Trailing slashes are dropped, except for a lone "/", so "dir/" gives "dir"; empty, ".", "..",
// "/" and names that are not valid UTF-8 give nothing.
std::optional<std::string> file_name_text(const std::filesystem::path& path) {
    std::string text = path.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    std::string name = std::filesystem::path(text).filename().string();
    if (name.empty() || name == "." || name == ".." || name == "/") return std::nullopt;
    if (!common::is_valid_utf8(name)) return std::nullopt;
    return name;
}

std::string local_open_error(const std::filesystem::path& path, std::string_view io_error) {
    return fmt::format("Failed to open local file '{}': {}", path.string(), io_error);
}

std::string remote_create_error(std::string_view remote_path, std::string_view ssh_error) {
    return fmt::format("Failed to create remote file '{}': {}", remote_path, ssh_error);
}

// Local files are listed and checked before any network work, so a bad local path never opens a
// connection.
Result<std::string> sftp_upload(const SftpUploadArgs& request, const SftpProgressCallback& on_progress,
                                const SftpUploadOptions& options) {
    const std::string& remote_dir = request.remote_dir;
    auto files = list_local_files(request.local_path);
    if (!files) return fail(files.error());
    // Checked after the local listing, before connecting.
    if (!request.password) return fail("Password is required for SFTP authentication");

    Connection connection(request.host, request.port, options);
    if (auto opened = connection.open(request.username, *request.password); !opened) return fail(opened.error());

    // Only this one level; whatever went wrong shows up at the first remote file.
    if (libssh2_sftp_mkdir_ex(connection.sftp(), remote_dir.data(), static_cast<unsigned>(remote_dir.size()),
                              kRemoteFolderMode) != 0 &&
        connection.timed_out())
        return fail(connection.timeout_error());

    // Computed once for all files, so percentages run across the whole upload, not per file.
    uint64_t total_bytes = 0;
    for (const auto& file : *files) total_bytes += file_size_or_zero(file);
    uint64_t bytes_uploaded = 0;

    // One buffer reused for every read of every file.
    std::vector<char> buffer(kChunkBytes, 0);
    for (const auto& file : *files) {
        // Files whose name gives no text all land under "unknown".
        const std::string name = file_name_text(file).value_or("unknown");
        const std::string remote_path = remote_path_for(remote_dir, name);

        auto input = common::InputFile::open(file);
        if (!input) return fail(local_open_error(file, input.error()));

        // Write, create and truncate: an existing remote file is replaced, a new one gets mode
        // 0644.
        std::unique_ptr<LIBSSH2_SFTP_HANDLE, HandleClose> handle(libssh2_sftp_open_ex(
            connection.sftp(), remote_path.data(), static_cast<unsigned>(remote_path.size()),
            LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC, kRemoteFileMode, LIBSSH2_SFTP_OPENFILE));
        if (!handle) {
            if (connection.timed_out()) return fail(connection.timeout_error());
            return fail(remote_create_error(remote_path, connection.error_text()));
        }

        for (;;) {
            auto got = input->read(buffer);
            if (!got) return fail(fmt::format("Error reading local file: {}", got.error()));
            if (*got == 0) break;
            size_t written = 0;
            // libssh2_sftp_write may take less than asked, so the chunk is sent in pieces until
            // all of it has gone.
            while (written < *got) {
                ssize_t n = libssh2_sftp_write(handle.get(), buffer.data() + written, *got - written);
                if (n < 0) {
                    if (connection.timed_out()) return fail(connection.timeout_error());
                    return fail(fmt::format("Error writing to SFTP: {}", connection.error_message()));
                }
                // A write that takes nothing would loop for ever, so it ends the run.
                if (n == 0) return fail("Error writing to SFTP: failed to write whole buffer");
                written += static_cast<size_t>(n);
            }
            // Progress counts whole chunks only: with 200000 bytes in all, the first 65536-byte
            // chunk reports 32.768 percent; with no bytes in all, every report says 100.
            bytes_uploaded += *got;
            if (on_progress) {
                SftpProgress progress;
                progress.current_file = name;
                progress.percentage =
                    total_bytes == 0 ? 100.0
                                     : static_cast<double>(bytes_uploaded) / static_cast<double>(total_bytes) * 100.0;
                progress.bytes_uploaded = bytes_uploaded;
                progress.total_bytes = total_bytes;
                on_progress(progress);
            }
        }
    }
    // Counts every listed file, including empty ones, and the bytes actually written.
    return fmt::format("Successfully uploaded {} files ({} bytes) to SFTP server", files->size(), bytes_uploaded);
}

}  // namespace baydock::commands
