/*
 * Implements the shared test helpers: temporary folders, small and loop-mounted disks, loopback
 * sockets, measured and background child processes, scoped environment and descriptor limits, and
 * acting as an unprivileged user. Most helpers are objects that take something from the system in
 * their constructor and give it back in their destructor, and those destructors ignore failures
 * rather than throw. The disk classes hold a TempDir member, which is destroyed after the
 * destructor body, so the unmount always comes before the folder is removed. BackgroundProcess
 * stops its child by polling running() through wait_until, and running() is the call that reaps
 * the child.
 */
#include "support/test_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/process.hpp"
#include "common/sha256.hpp"

extern char** environ;

namespace baydock::test {

TempDir::TempDir(const std::string& prefix) {
    // mkdtemp replaces the trailing XXXXXX in place, so the string must stay writable and end in
    // exactly those six characters; a prefix of "sshd" gives something like /tmp/sshd-a1B2c3.
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // Every filesystem call here takes an error_code, so the destructor never throws; a folder
    // that cannot be fully removed is simply left behind.
    std::error_code ec;
    // Tests make read-only folders now and then; give everything back its write bit.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
}

SmallDisk::SmallDisk(uint64_t bytes) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0777";
    // On failure the folder stays an ordinary temporary folder and mounted_ stays false, so
    // callers must check available() before trusting the size limit.
    if (::mount("baydock-test", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
        mounted_ = true;
    } else {
        reason_ = std::string("cannot mount a small tmpfs here (") + std::strerror(errno) + "): it needs root";
    }
}

SmallDisk::~SmallDisk() {
    // MNT_DETACH unmounts even while files are still open; after this, the dir_ member's
    // destructor removes the now-empty mount point.
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
}

LoopDisk::LoopDisk(uint64_t bytes) {
    namespace fs = std::filesystem;
    // Checked first, so a non-root run skips without creating the image file.
    if (::geteuid() != 0) {
        reason_ = "a loop-mounted ext4 needs root";
        return;
    }
    const fs::path image = dir_ / "disk.img";
    fs::create_directories(path());
    { std::ofstream(image.string()).close(); }
    // resize_file on a new, empty file gives a sparse image of the requested size, so the disk
    // costs only what the filesystem actually writes.
    fs::resize_file(image, bytes);
    // -F makes mkfs.ext4 go ahead on a regular file instead of a block device.
    auto made = common::run_process({.argv = {"mkfs.ext4", "-q", "-F", image.string()}});
    if (!made || !made->status.success()) {
        reason_ = "mkfs.ext4 could not make the disk: " + (made ? made->stderr_bytes : made.error());
        return;
    }
    auto mounted = common::run_process(
        {.argv = {"mount", "-o", "loop,commit=600", image.string(), path().string()}});
    if (!mounted || !mounted->status.success()) {
        reason_ = "cannot loop-mount an ext4 here: " + (mounted ? mounted->stderr_bytes : mounted.error());
        return;
    }
    mounted_ = true;
}

LoopDisk::~LoopDisk() {
    // The copy is unmounted before the main disk; both mount points live inside dir_, which is
    // removed afterwards.
    if (copy_mounted_) ::umount2((dir_ / "copy").c_str(), MNT_DETACH);
    if (mounted_) ::umount2(path().c_str(), MNT_DETACH);
}

std::filesystem::path LoopDisk::power_cut_copy() {
    namespace fs = std::filesystem;
    const fs::path copy = dir_ / "copy.img";
    // Read through the cache of the image file: exactly what the filesystem has written
    // to its device, and nothing that still waits in its own memory.
    auto copied = common::run_process({.argv = {"cp", "--sparse=always", (dir_ / "disk.img").string(), copy.string()}});
    if (!copied || !copied->status.success()) throw std::runtime_error("cannot copy the disk's image");
    // Calling this twice remounts over the same folder; copy_mounted_ records only that at least
    // one mount happened.
    fs::create_directories(dir_ / "copy");
    // Mounting replays the journal, as the next boot would.
    auto mounted = common::run_process({.argv = {"mount", "-o", "loop", copy.string(), (dir_ / "copy").string()}});
    if (!mounted || !mounted->status.success())
        throw std::runtime_error("cannot mount the disk's copy: " + (mounted ? mounted->stderr_bytes : mounted.error()));
    copy_mounted_ = true;
    return dir_ / "copy";
}

std::set<std::string> names_in(const std::filesystem::path& dir) {
    std::set<std::string> names;
    // Only the last path component is kept; the set sorts the names and holds no . or .. entries.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

std::map<std::string, std::string> tree_contents(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        const std::string relative = it->path().lexically_relative(dir).string();
        // The symlink test comes first because is_directory follows links; the iterator itself
        // does not descend into linked folders.
        if (it->is_symlink()) out[relative] = "link:" + fs::read_symlink(it->path()).string();
        else if (it->is_directory()) out[relative] = "dir";
        else {
            common::Sha256 hash;
            // Each file is read whole into memory before hashing; if hex_digest yields no value,
            // the entry ends in "?" rather than throwing.
            hash.update(read_text(it->path()));
            out[relative] = "file:sha256 " + hash.hex_digest().value_or("?");
        }
    }
    return out;
}

std::string read_text(const std::filesystem::path& path) {
    // Binary mode keeps bytes unchanged. A file that cannot be opened gives an empty string,
    // because nothing is inserted from the failed stream.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void make_deep_tree(const std::filesystem::path& dir, size_t depth, const std::string& name,
                    const std::string& leaf, const std::string& content) {
    std::filesystem::create_directories(dir);
    // O_PATH descriptors are enough to serve as anchors for the *at calls, and no path longer than
    // one component is ever passed, so the depth is not limited by PATH_MAX.
    int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (size_t i = 0; fd >= 0 && i < depth; ++i) {
        // EEXIST is accepted, so running this again over an existing chain goes down the chain
        // instead of failing.
        if (::mkdirat(fd, name.c_str(), 0755) != 0 && errno != EEXIST) break;
        // O_NOFOLLOW keeps a link named `name` from sending the chain somewhere else.
        int next = ::openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        fd = next;
    }
    if (fd < 0) throw std::runtime_error("cannot make the deep tree: " + std::string(std::strerror(errno)));
    int file = ::openat(fd, leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::close(fd);
    // A short write counts as a failure, the same as a failed open.
    if (file < 0 || ::write(file, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
        throw std::runtime_error("cannot write the deep tree's file");
    ::close(file);
}

ScopedDescriptorLimit::ScopedDescriptorLimit(size_t headroom) {
    size_t open_now = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++open_now;
    struct rlimit limit {};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // Only the soft limit changes, and the hard limit stays as it is, so the destructor can raise
    // the soft limit back without privilege.
    old_soft_ = limit.rlim_cur;
    // The listing of /proc/self/fd held one descriptor of its own while it counted.
    limit.rlim_cur = open_now + headroom;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) throw std::runtime_error("setrlimit failed");
}

ScopedDescriptorLimit::~ScopedDescriptorLimit() {
    struct rlimit limit {};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = old_soft_;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

void write_text(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string noise(size_t size) {
    std::string bytes(size, '\0');
    // A fixed seed means that the same size always yields the same bytes. Each step is a linear
    // congruential update, and only its top byte becomes the output.
    uint32_t x = 0x2545f491;
    for (auto& byte : bytes) {
        x = x * 1103515245u + 12345u;
        byte = static_cast<char>(x >> 24);
    }
    return bytes;
}

uint16_t free_tcp_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname then reads which one it chose. The
    // port is released at close, so another program may take it before the caller binds it.
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    uint16_t port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

SilentListener::SilentListener(Mode mode) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is again left at 0 for the kernel to choose, and it is read back after bind.
    socklen_t len = sizeof addr;
    // A backlog of 0 holds one completed connection; the system drops handshakes beyond.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        (mode != Mode::refuses && ::listen(fd_, mode == Mode::never_connects ? 0 : 64) != 0) ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error(std::string("cannot start a silent listener: ") + std::strerror(errno));
    port_ = ntohs(addr.sin_port);
    if (mode == Mode::never_connects) {
        // Nonblocking connects return at once, without waiting for the handshake. With a backlog
        // of 0, the first filler occupies the only slot and the later ones stay pending, so any
        // further client is never completed.
        for (int i = 0; i < 3; ++i) {
            int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            fillers_.push_back(c);
        }
        // The queue is full once the first filler's handshake completed; wait for that
        // (bounded) instead of guessing how long the kernel takes.
        pollfd first{fillers_.front(), POLLOUT, 0};
        // POLLOUT on a nonblocking socket that is still connecting becomes ready when the
        // handshake finishes.
        if (::poll(&first, 1, 5000) != 1)
            throw std::runtime_error("cannot start a silent listener: the backlog did not fill");
    }
}

SilentListener::~SilentListener() {
    // The fillers are closed before the listener, which frees their queued and pending connections
    // together with it.
    for (int c : fillers_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
}

std::string SilentListener::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

MeasuredRun run_measured(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    // A spawn failure returns a default MeasuredRun, with ok false and zero time and memory.
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return {};
    int status = 0;
    struct rusage usage {};
    // wait4 is retried on EINTR; it also fills `usage` with the child's resource totals, and on
    // Linux ru_maxrss is given in kibibytes.
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    MeasuredRun r;
    // The time is measured from just before the spawn, so it includes start-up as well as the run
    // itself.
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.max_rss_kib = usage.ru_maxrss;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

std::vector<uint64_t> numbers_from_env(const char* variable, const char* fallback) {
    const char* text = std::getenv(variable);
    // An empty variable counts as unset. "256,,1024" yields {256, 1024} because empty items are
    // skipped, while a non-numeric item makes std::stoull throw.
    std::stringstream list(text && *text ? text : fallback);
    std::vector<uint64_t> out;
    for (std::string item; std::getline(list, item, ',');)
        if (!item.empty()) out.push_back(std::stoull(item));
    return out;
}

bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // `ready` is checked before the deadline, so it runs at least once even with a zero
        // timeout.
        if (ready()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool wait_for_tcp(uint16_t port, std::chrono::milliseconds timeout) {
    return wait_until(
        [port] {
            // A new socket is made for each attempt and closed after it, since a socket whose
            // connect failed is not reused.
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(port);
            bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
            ::close(fd);
            return ok;
        },
        timeout);
}

BackgroundProcess::BackgroundProcess(std::vector<std::string> argv, std::filesystem::path log_path,
                                     std::map<std::string, std::string> env_overrides)
    : log_path_(std::move(log_path)) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard input is /dev/null, standard output is appended to the log, and standard error is
    // duplicated from output, so both streams interleave in one file.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t sa;
    posix_spawnattr_init(&sa);
    // Its own process group, so stop() also reaches anything it forks.
    posix_spawnattr_setpgroup(&sa, 0);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    // Every signal goes back to its default action and none stays blocked, so SIGTERM works even
    // when this process ignores or blocks it.
    posix_spawnattr_setsigdefault(&sa, &all);
    posix_spawnattr_setsigmask(&sa, &none);
    posix_spawnattr_setflags(&sa, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        // Inherited entries whose names appear in env_overrides are dropped, and the overrides are
        // appended after them, so each name appears only once.
        if (!env_overrides.contains(name)) env.push_back(entry);
    }
    for (auto& [k, v] : env_overrides) env.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    // The pointers refer to the by-value argv and env vectors, which outlive the posix_spawnp call
    // that reads them.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    int rc = posix_spawnp(&pid_, args[0], &fa, &sa, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&sa);
    // posix_spawnp returns an error number instead of setting errno, so that number is what gets
    // passed to strerror.
    if (rc != 0) throw std::runtime_error("could not start " + argv[0] + ": " + std::strerror(rc));
}

BackgroundProcess::~BackgroundProcess() { stop(); }

bool BackgroundProcess::running() {
    if (pid_ <= 0) return false;
    int status;
    // WNOHANG returns 0 while the child still runs. Once it has ended, this call reaps it, and
    // pid_ becomes -1 so that no later call waits on a pid that may be reused.
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

void BackgroundProcess::stop() {
    // pid_ is -1 after a reap or a failed start, so calling stop() a second time, such as from the
    // destructor after an explicit stop(), does nothing.
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    // The poll goes through running(), which reaps the child as soon as it exits.
    bool ended = wait_until([this] { return !running(); }, std::chrono::seconds(5));
    if (!ended) {
        ::kill(-pid_, SIGKILL);
        int status;
        ::waitpid(pid_, &status, 0);
    }
    // Whatever the group left behind goes too.
    ::kill(-pid_, SIGKILL);
    pid_ = -1;
}

std::string BackgroundProcess::log() const { return read_text(log_path_); }

std::string python_program() {
    // The fixed path is tried first; if it is missing, the search falls back to PATH, which
    // returns "" when nothing is found.
    if (::access("/usr/bin/python3", X_OK) == 0) return "/usr/bin/python3";
    return find_program("python3");
}

std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (!path) return "";
    std::stringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // Empty PATH entries are skipped instead of being read as the current folder, and the
        // first executable match in PATH order wins.
        if (dir.empty()) continue;
        std::filesystem::path candidate = std::filesystem::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return "";
}

std::filesystem::path make_path_dir(const std::filesystem::path& dir, const std::vector<std::string>& programs) {
    std::filesystem::create_directories(dir);
    for (const auto& p : programs) {
        std::string found = find_program(p);
        if (found.empty()) continue;
        std::error_code ec;
        // Errors are ignored, so a link left over from an earlier call or a clash stays as it is.
        std::filesystem::create_symlink(found, dir / p, ec);
    }
    return dir;
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    // old_ stays empty when the variable was unset, and the destructor then unsets it again
    // instead of setting it to an empty value.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value)
        ::setenv(name_.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (old_)
        ::setenv(name_.c_str(), old_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

void give_to_unprivileged_user(const std::filesystem::path& path) {
    if (::geteuid() != 0) return;
    auto give = [](const std::filesystem::path& p) {
        // lchown changes a link itself, never its target; the first failure throws and leaves the
        // rest unchanged.
        if (::lchown(p.c_str(), kUnprivilegedUid, kUnprivilegedGid) != 0)
            throw std::runtime_error("cannot give " + p.string() + " to the unprivileged user");
    };
    give(path);
    // symlink_status keeps a link to a folder from being walked; the recursive iterator likewise
    // does not follow links inside.
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(path))) return;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) give(entry.path());
}

Result<void> as_unprivileged_user(const std::function<Result<void>()>& act) {
    if (::geteuid() != 0) return act();
    int pipe_fds[2];
    // O_CLOEXEC keeps the pipe from leaking into programs that `act` may start.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail("pipe failed");
    const pid_t child = ::fork();
    if (child < 0) return fail("fork failed");
    if (child == 0) {
        ::close(pipe_fds[0]);
        std::string error = "could not become the unprivileged user";
        // Supplementary groups and the group id are dropped before the user id, because once the
        // uid is no longer root the process may no longer change its groups.
        if (::setgroups(0, nullptr) == 0 && ::setresgid(kUnprivilegedGid, kUnprivilegedGid, kUnprivilegedGid) == 0 &&
            ::setresuid(kUnprivilegedUid, kUnprivilegedUid, kUnprivilegedUid) == 0) {
            auto done = act();
            // An empty message sent back through the pipe means success; anything else is the
            // error text, which stays within the child.
            error = done ? "" : done.error();
        }
        (void)!::write(pipe_fds[1], error.data(), error.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string error;
    char buffer[512];
    // The parent closed its write end, so read sees end-of-file once the child exits, even if the
    // child wrote nothing.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) error.append(buffer, static_cast<size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A reported error takes precedence; the exit status matters only when the child was killed
    // before it could write.
    if (!error.empty()) return fail(error);
    if (!WIFEXITED(status)) return fail("the unprivileged child did not end normally");
    return {};
}

}  // namespace baydock::test
