// Small helpers every test uses: temporary folders, loopback ports, bounded waits and
// background service processes that are always stopped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace baydock::test {

// A fresh folder under /tmp (short paths: unix socket names must fit in 108 bytes),
// removed with everything in it when the object goes.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "bd");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

std::string read_text(const std::filesystem::path& path);
// A chain of `depth` folders, each named `name`, below `dir`, with a file `leaf` holding
// `content` at the bottom. Made one level at a time with *at calls, so the chain may be
// deeper than a path can name; remove it with common::remove_tree.
void make_deep_tree(const std::filesystem::path& dir, size_t depth, const std::string& name,
                    const std::string& leaf, const std::string& content);

// Lowers this process's limit on open descriptors to the number open now plus
// `headroom` for the object's life: what a walk holds beyond that fails with EMFILE.
class ScopedDescriptorLimit {
public:
    explicit ScopedDescriptorLimit(size_t headroom);
    ~ScopedDescriptorLimit();
    ScopedDescriptorLimit(const ScopedDescriptorLimit&) = delete;
    ScopedDescriptorLimit& operator=(const ScopedDescriptorLimit&) = delete;

private:
    unsigned long old_soft_ = 0;
};

// The names directly inside a folder.
std::set<std::string> names_in(const std::filesystem::path& dir);
// Everything under a folder, by path relative to it: "file:sha256 " and the content's
// digest, "dir", or "link:" and the target (links are not followed). Two equal trees
// hold the same bytes.
std::map<std::string, std::string> tree_contents(const std::filesystem::path& dir);
void write_text(const std::filesystem::path& path, const std::string& text);
// Bytes that do not compress, the same for the same size: an archive of them is as long
// as what it holds.
std::string noise(size_t size);

// A disk of `bytes` bytes that fills up on demand: a tmpfs mounted on a fresh folder for
// the object's life (unmounted, lazily, when it goes). Mounting needs root: where it
// cannot be done, available() is false and reason() says why, for GTEST_SKIP.
class SmallDisk {
public:
    explicit SmallDisk(uint64_t bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool available() const { return mounted_; }
    const std::string& reason() const { return reason_; }
    const std::filesystem::path& path() const { return dir_.path(); }
    std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }

private:
    TempDir dir_{"bd-disk"};
    bool mounted_ = false;
    std::string reason_;
};

// An ext4 filesystem in a file of `bytes` bytes, loop-mounted on a fresh folder for the
// object's life, whose journal commits only when a program syncs (commit=600): what was
// not put on disk stays in memory. power_cut_copy() mounts a copy of the file taken as
// the disk holds it now, without a sync: what a power cut at that moment would leave.
// Needs root, mkfs.ext4 and loop devices: where it cannot be made, available() is false
// and reason() says why, for GTEST_SKIP.
class LoopDisk {
public:
    explicit LoopDisk(uint64_t bytes);
    ~LoopDisk();
    LoopDisk(const LoopDisk&) = delete;
    LoopDisk& operator=(const LoopDisk&) = delete;

    bool available() const { return mounted_; }
    const std::string& reason() const { return reason_; }
    std::filesystem::path path() const { return dir_ / "disk"; }
    std::filesystem::path operator/(const std::string& name) const { return path() / name; }

    // Where the copy is mounted; throws when it cannot be made.
    std::filesystem::path power_cut_copy();

private:
    TempDir dir_{"bd-loop"};
    bool mounted_ = false;
    bool copy_mounted_ = false;
    std::string reason_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t free_tcp_port();

// A TCP port on 127.0.0.1 that never answers, held for the object's life (so no other
// program of a parallel run can take it). `refuses` is bound but not listening: every
// connection is refused at once. `connects_then_silent` lets the system complete
// connections but never reads or writes: a server that hangs once reached.
// `never_connects` keeps its backlog full, so new connections are never completed: a
// server that cannot be reached.
class SilentListener {
public:
    enum class Mode { refuses, connects_then_silent, never_connects };
    explicit SilentListener(Mode mode);
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    uint16_t port() const { return port_; }
    std::string url(std::string_view path = "/") const;

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::vector<int> fillers_;  // the connections that fill the backlog
};

// A program run to its end as the benchmarks measure it: wall time and the child's own
// peak memory (max RSS), with whether it exited 0.
struct MeasuredRun {
    double seconds = 0;
    long max_rss_kib = 0;
    bool ok = false;
};
MeasuredRun run_measured(const std::vector<std::string>& argv);

// The comma-separated whole numbers of an environment variable ("256,1024"), or those of
// `fallback` when it is unset or empty.
std::vector<uint64_t> numbers_from_env(const char* variable, const char* fallback);

// Polls `ready` every 20 ms until it is true or `timeout` passes.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout);

// True once something accepts connections on 127.0.0.1:port (bounded by `timeout`).
bool wait_for_tcp(uint16_t port, std::chrono::milliseconds timeout);

// A long-running helper program (a server, a daemon). Its standard output and error go
// to `log_path`; the destructor sends SIGTERM, waits up to five seconds, then SIGKILL,
// and always reaps it.
class BackgroundProcess {
public:
    BackgroundProcess(std::vector<std::string> argv, std::filesystem::path log_path,
                      std::map<std::string, std::string> env_overrides = {});
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    void stop();
    std::string log() const;
    const std::filesystem::path& log_path() const { return log_path_; }

private:
    pid_t pid_ = -1;
    std::filesystem::path log_path_;
};

// Debian's Python 3, which scripts/setup installs. Tests start it by this path: a
// version manager's shim earlier on PATH can cost most of a second per start, and the
// docker stand-in starts once per docker call.
std::string python_program();

// The path of a program on PATH, or "" when there is none.
std::string find_program(const std::string& name);

// A folder holding symbolic links to just the named programs (found on the current
// PATH), for tests that narrow PATH to reach a fallback. Missing programs are skipped.
std::filesystem::path make_path_dir(const std::filesystem::path& dir, const std::vector<std::string>& programs);

// A user who is not root (nobody), for what such a user meets: root may read, write and
// empty anything.
inline constexpr uid_t kUnprivilegedUid = 65534;
inline constexpr gid_t kUnprivilegedGid = 65534;

// Gives `path` and everything below it (links themselves, never what they point to) to
// that user when this process runs as root; nothing otherwise.
void give_to_unprivileged_user(const std::filesystem::path& path);

// Runs `act` as a user who is not root: in a child process that becomes that user when
// this process runs as root (what it changes in memory stays there), else right here.
// `act`'s result comes back either way.
Result<void> as_unprivileged_user(const std::function<Result<void>()>& act);

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace baydock::test
