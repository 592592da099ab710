// The real engine and registry behind end-to-end tests, and the `docker` stand-in.
#include "support/docker_rig.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <algorithm>

#include <cstdlib>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace baydock::test {
namespace {

// Every client call and the link placed in path_dir_ use this fixed path, never a PATH lookup, so
// another docker client earlier on PATH is never the one run.
constexpr const char* debian_docker = "/usr/bin/docker";

// find_program gives an empty string when it finds nothing, and then the Debian default path is
// used as it stands.
std::string program_path(const std::string& name, const std::string& fallback) {
    std::string found = find_program(name);
    return found.empty() ? fallback : found;
}

// Keeps only the last `bytes` characters so an error message quotes the end of a long log: a
// 10000-byte log with the default 4000 gives its bytes 6000 to 9999.
std::string tail(const std::string& text, size_t bytes = 4000) {
    return text.size() <= bytes ? text : text.substr(text.size() - bytes);
}

// The test program's own PATH, or a usual system list when it has none, so a folder put in front
// still leaves the ordinary programs reachable.
std::string current_path() {
    const char* path = std::getenv("PATH");
    return path ? path : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
}

}  // namespace

EnvGuard::EnvGuard(const std::map<std::string, std::string>& variables) {
    // One ScopedEnv per variable; each is held by pointer in the vector so it lives until the
    // guard itself is destroyed.
    for (const auto& [name, value] : variables) scoped_.push_back(std::make_unique<ScopedEnv>(name, value));
}

// --- the rig --------------------------------------------------------------------------

DockerRig& DockerRig::shared() {
    // The mutex makes concurrent first callers build one rig; start_error keeps a failed start's
    // message so later callers get that message again instead of starting dockerd a second time.
    static std::mutex mutex;
    static std::unique_ptr<DockerRig> rig;
    static std::string start_error;
    std::lock_guard lock(mutex);
    if (rig) return *rig;
    if (!start_error.empty()) throw std::runtime_error(start_error);
    try {
        // The constructor is private, so the rig is made with new here rather than
        // std::make_unique, which could not reach it.
        rig.reset(new DockerRig());
    } catch (const std::exception& e) {
        // Saved before rethrowing, so every later call fails the same way as this one.
        start_error = e.what();
        throw;
    }
    return *rig;
}

DockerRig::DockerRig() {
    // Both checks come first so a run without root or without the client fails with a readable
    // reason before anything is started.
    if (::geteuid() != 0)
        throw std::runtime_error(fmt::format(
            "the docker rig starts dockerd, which needs root, but this test runs as uid {}; run it as root (CI does)",
            ::geteuid()));
    if (::access(debian_docker, X_OK) != 0)
        throw std::runtime_error("the docker rig needs Debian's docker client at /usr/bin/docker (docker.io); run scripts/setup");

    path_dir_ = root_.path() / "bin";
    std::filesystem::create_directories(path_dir_);
    // path_dir_ holds only this link, so putting it first on PATH makes `docker` resolve to the
    // Debian client and nothing else changes.
    std::filesystem::create_symlink(debian_docker, path_dir_ / "docker");
    std::filesystem::create_directories(root_.path() / "config");
    // Must be set before start_dockerd, whose -H argument and readiness probe both use it.
    docker_host_ = "unix://" + (root_.path() / "docker.sock").string();

    // The order matters: seeding imports into the engine and pushes to the registry, so both must
    // be up first.
    start_dockerd();
    start_registry();
    // Three images, test/app, test/worker and test/db, each tagged "1" with its own one-line
    // content.
    for (const char* name : {"app", "worker", "db"})
        standard_.push_back(seed_image(std::string("test/") + name, "1", std::string("standard image ") + name));
}

DockerRig::~DockerRig() {
    // The registry first, then the engine (it takes containerd down with it); vfs data
    // can only be removed once dockerd has let go of it, which TempDir does last.
    registry_process_.reset();
    dockerd_.reset();
}

void DockerRig::start_dockerd() {
    const auto& d = root_.path();
    // vfs storage and the disabled iptables, forwarding, masquerade and bridge options keep the
    // engine from changing the host's networking.
    std::vector<std::string> argv = {program_path("dockerd", "/usr/sbin/dockerd"),
                                     "--iptables=false",
                                     "--ip6tables=false",
                                     "--ip-forward=false",
                                     "--ip-masq=false",
                                     "--bridge=none",
                                     "--storage-driver=vfs",
                                     "--data-root",
                                     (d / "data").string(),
                                     "--exec-root",
                                     (d / "exec").string(),
                                     "--pidfile",
                                     (d / "docker.pid").string(),
                                     "-H",
                                     docker_host_};
    // dockerd finds containerd and runc on PATH.
    dockerd_ = std::make_unique<BackgroundProcess>(
        argv, d / "dockerd.log",
        std::map<std::string, std::string>{{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}});
    bool ready = wait_until(
        [this] {
            // A dockerd that has exited counts as done here so the wait ends at once instead of
            // after 60 seconds; the check after the wait tells the two cases apart.
            if (!dockerd_->running()) return true;
            // Ready only once the client gets the server's version back over the socket, not
            // merely once the process exists.
            return docker({"version", "--format", "{{.Server.Version}}"}).status.success();
        },
        std::chrono::seconds(60));
    if (!ready || !dockerd_->running())
        throw std::runtime_error(fmt::format("dockerd did not become ready within 60 s{}; its log ends:\n{}",
                                             dockerd_->running() ? "" : " (it exited)", tail(dockerd_->log())));
}

void DockerRig::start_registry() {
    const auto& d = root_.path();
    std::string last_log;
    // A free port can be taken between asking and binding; try a few.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // A new port on each attempt, since a port taken by someone else between free_tcp_port and
        // binding will not free itself.
        registry_port_ = free_tcp_port();
        write_text(d / "registry.yml", fmt::format("version: 0.1\n"
                                                   "log:\n  level: warn\n"
                                                   "storage:\n  filesystem:\n    rootdirectory: {}\n"
                                                   "  delete:\n    enabled: true\n"
                                                   "http:\n  addr: 127.0.0.1:{}\n",
                                                   (d / "registry").string(), registry_port_));
        registry_process_ = std::make_unique<BackgroundProcess>(
            std::vector<std::string>{program_path("docker-registry", "/usr/bin/docker-registry"), "serve",
                                     (d / "registry.yml").string()},
            d / fmt::format("registry-{}.log", attempt));
        // As with dockerd, an exited registry ends the wait early; each probe waits at most 100 ms
        // for the port to accept.
        bool up = wait_until([this] { return !registry_process_->running() || wait_for_tcp(registry_port_, std::chrono::milliseconds(100)); },
                             std::chrono::seconds(20));
        if (up && registry_process_->running()) {
            registry_ = fmt::format("127.0.0.1:{}", registry_port_);
            return;
        }
        // The log is read before reset stops the process, so the message after the last attempt
        // can still quote it.
        last_log = registry_process_->log();
        registry_process_.reset();
    }
    // After three failed attempts, only the third attempt's log is quoted.
    throw std::runtime_error("docker-registry did not start on 127.0.0.1; its log ends:\n" + tail(last_log));
}

std::map<std::string, std::string> DockerRig::environment() const {
    // DOCKER_CONFIG points at the rig's private folder so no client setting of the person running
    // the tests is used.
    return {{"DOCKER_HOST", docker_host_},
            {"DOCKER_CONFIG", (root_.path() / "config").string()},
            {"PATH", path_dir_.string() + ":" + current_path()}};
}

common::ProcessOutput DockerRig::docker(const std::vector<std::string>& args) const {
    common::ProcessOptions options;
    options.argv.push_back(debian_docker);
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    // Only these two variables are overridden; the client is run by absolute path, so PATH does
    // not matter here.
    options.env_overrides = {{"DOCKER_HOST", docker_host_}, {"DOCKER_CONFIG", (root_.path() / "config").string()}};
    auto out = common::run_process(options);
    // Only a client that could not be run throws; a client that ran and exited non-zero returns
    // its output for the caller to judge.
    if (!out) throw std::runtime_error("could not run /usr/bin/docker: " + out.error());
    return *out;
}

std::string DockerRig::docker_ok(const std::vector<std::string>& args) const {
    auto out = docker(args);
    if (!out.status.success())
        throw std::runtime_error(fmt::format("rig: `docker {}` failed ({}): {}", fmt::join(args, " "),
                                             out.status.text(), out.stderr_bytes));
    return out.stdout_bytes;
}

// --force and the ignored result make a missing image no error.
void DockerRig::remove_local(const std::string& ref) const { (void)docker({"rmi", "--force", ref}); }

std::string DockerRig::unique_repository(const std::string& name) {
    // Pre-increment from 0: the first call for "app" gives "test/app-1", the next "test/app-2".
    return fmt::format("test/{}-{}", name, ++seeds_);
}

SeededImage DockerRig::seed_image(const std::string& repository, const std::string& tag, const std::string& content) {
    SeededImage image;
    image.repository = registry_ + "/" + repository;
    image.tag = tag;
    image.ref = image.repository + ":" + tag;

    TempDir work("bds");
    // The tar is made from inside rootfs with ".", so the image's root holds content.txt and
    // nothing else.
    write_text(work / "rootfs/content.txt", content + "\n");
    auto tar = common::run_process({.argv = {"tar", "-C", (work / "rootfs").string(), "-cf",
                                             (work / "image.tar").string(), "."}});
    if (!tar || !tar->status.success())
        throw std::runtime_error("rig: could not make the image's root file system tar: " +
                                 (tar ? tar->stderr_bytes : tar.error()));
    // Import, push, then rmi: the image ends up only in the registry, so any later use of it has
    // to pull.
    docker_ok({"import", (work / "image.tar").string(), image.ref});
    docker_ok({"push", image.ref});
    docker_ok({"rmi", image.ref});
    // `repository` is passed without the registry prefix, as the registry's HTTP path expects.
    image.digest = registry_digest(repository, tag);
    return image;
}

std::string DockerRig::registry_digest(const std::string& repository, const std::string& tag) const {
    // --head asks only for headers; the Accept header asks for a schema 2 manifest so the digest
    // matches that form; --noproxy keeps the request on loopback; --fail turns an HTTP error into
    // a failed exit status.
    auto out = common::run_process(
        {.argv = {"curl", "--silent", "--show-error", "--fail", "--head", "--noproxy", "*", "--max-time", "10",
                  "--header", "Accept: application/vnd.docker.distribution.manifest.v2+json",
                  fmt::format("http://{}/v2/{}/manifests/{}", registry_, repository, tag)}});
    if (!out || !out->status.success())
        throw std::runtime_error(fmt::format("rig: could not ask the registry for {}:{}: {}", repository, tag,
                                             out ? out->stderr_bytes : out.error()));
    std::istringstream lines(out->stdout_bytes);
    std::string line;
    const std::string header = "docker-content-digest:";
    while (std::getline(lines, line)) {
        std::string lower = line;
        // Header names are matched lowercased because HTTP header names ignore case; the value is
        // cut from the original line, so it keeps its own case.
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower.starts_with(header)) {
            std::string value = line.substr(header.size());
            while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
            while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
            return value;
        }
    }
    throw std::runtime_error("rig: the registry's reply named no Docker-Content-Digest:\n" + out->stdout_bytes);
}

// --- the stand-in ---------------------------------------------------------------------

DockerStandin::DockerStandin(const std::filesystem::path& dir)
    : path_dir_(dir / "standin-bin"), config_(dir / "standin.json"), log_(dir / "standin.log") {
    std::filesystem::create_directories(path_dir_);
    std::string python = python_program();
    if (python.empty()) throw std::runtime_error("the docker stand-in needs python3 on PATH");
    const std::string script = std::string(BAYDOCK_TEST_TOOLS_DIR) + "/docker_standin.py";
    // A shell wrapper that execs the Python script with all its arguments, so the program under
    // test finds an executable `docker` on PATH.
    write_text(path_dir_ / "docker", fmt::format("#!/bin/sh\nexec '{}' '{}' \"$@\"\n", python, script));
    std::filesystem::permissions(path_dir_ / "docker", std::filesystem::perms::owner_all |
                                                           std::filesystem::perms::group_read |
                                                           std::filesystem::perms::group_exec |
                                                           std::filesystem::perms::others_read |
                                                           std::filesystem::perms::others_exec);
    set_rules({});
}

void DockerStandin::set_rules(const std::vector<nlohmann::json>& rules) {
    // Replaces the whole config each time; earlier rules are not kept.
    nlohmann::json config = nlohmann::json::object();
    config["rules"] = rules;
    write_text(config_, config.dump(2));
}

std::vector<std::vector<std::string>> DockerStandin::calls() const {
    std::vector<std::vector<std::string>> out;
    // runs() returns a temporary, so each argument vector is moved out of it instead of copied.
    for (auto& run : runs()) out.push_back(std::move(run.argv));
    return out;
}

namespace {

// The log's records in order: a run's start (argv, pid) or its end (ended).
std::vector<nlohmann::json> standin_records(const std::filesystem::path& log) {
    std::vector<nlohmann::json> out;
    std::istringstream lines(read_text(log));
    std::string line;
    // One JSON record per non-empty line; a line that is not JSON makes parse throw.
    while (std::getline(lines, line))
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
}

std::string standin_command(const std::vector<std::string>& argv) {
    if (argv.empty()) return "";
    // "image" commands are keyed by their subcommand too, so "image inspect" and "image rm" are
    // counted apart; an empty argv gives "".
    if (argv[0] == "image" && argv.size() > 1) return "image " + argv[1];
    return argv[0];
}

}  // namespace

std::vector<DockerStandin::Run> DockerStandin::runs() const {
    std::vector<Run> out;
    // Records with "argv" are starts; "ended" records are skipped here.
    for (const auto& record : standin_records(log_))
        if (record.contains("argv"))
            out.push_back({record.at("argv").get<std::vector<std::string>>(), record.at("pid").get<pid_t>()});
    return out;
}

size_t DockerStandin::most_at_once(const std::string& command) const {
    // Replays the log in order, keeping the pids of runs of `command` that have started and not
    // ended, and takes the largest count seen: start A, start B, end A, start C gives 2.
    std::set<pid_t> going;
    size_t most = 0;
    for (const auto& record : standin_records(log_)) {
        if (record.contains("ended")) {
            // An end is erased whatever its command; erasing a pid not in the set does nothing.
            going.erase(record.at("ended").get<pid_t>());
        } else if (standin_command(record.at("argv").get<std::vector<std::string>>()) == command) {
            going.insert(record.at("pid").get<pid_t>());
            most = std::max(most, going.size());
        }
    }
    return most;
}

std::map<std::string, std::string> DockerStandin::environment() const {
    return {{"PATH", path_dir_.string() + ":" + current_path()},
            {"BAYDOCK_STANDIN_CONFIG", config_.string()},
            {"BAYDOCK_STANDIN_LOG", log_.string()}};
}

std::set<std::string> archive_tags(const std::filesystem::path& images_tar) {
    // -xOf writes manifest.json to standard output without extracting anything to disk.
    auto out = common::run_process({.argv = {"tar", "-xOf", images_tar.string(), "manifest.json"}});
    if (!out || !out->status.success()) throw std::runtime_error("cannot read manifest.json from " + images_tar.string());
    std::set<std::string> tags;
    for (const auto& image : nlohmann::json::parse(out->stdout_bytes))
        for (const auto& tag : image.at("RepoTags")) tags.insert(tag.get<std::string>());
    return tags;
}

namespace {

struct ArchiveEntry {
    std::string name;
    unsigned type = 0, mode = 0;
    long long uid = 0, gid = 0, mtime = 0;
    std::string data;
};

std::vector<ArchiveEntry> archive_entries(const std::string& bytes) {
    struct archive* a = archive_read_new();
    archive_read_support_format_tar(a);
    if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
        std::string error = archive_error_string(a);
        archive_read_free(a);
        throw std::runtime_error("not a tar archive: " + error);
    }
    std::vector<ArchiveEntry> entries;
    struct archive_entry* e = nullptr;
    int status = ARCHIVE_OK;
    while ((status = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
        ArchiveEntry entry{archive_entry_pathname(e), static_cast<unsigned>(archive_entry_filetype(e)),
                           static_cast<unsigned>(archive_entry_perm(e)), archive_entry_uid(e), archive_entry_gid(e),
                           archive_entry_mtime(e), {}};
        char buffer[65536];
        // Reads the entry's bytes in 64 KiB pieces until archive_read_data gives 0 at the entry's
        // end.
        for (la_ssize_t n; (n = archive_read_data(a, buffer, sizeof buffer)) > 0;) entry.data.append(buffer, static_cast<size_t>(n));
        entries.push_back(std::move(entry));
    }
    // Only the end-of-archive status counts as a whole archive; any other status that stopped the
    // loop throws.
    const bool whole = status == ARCHIVE_EOF;
    // The error text is copied before archive_read_free releases the handle that owns it.
    std::string error = whole ? "" : archive_error_string(a);
    archive_read_free(a);
    if (!whole) throw std::runtime_error("a damaged tar archive: " + error);
    return entries;
}

std::string sorted_records(const std::string& manifest) {
    auto records = nlohmann::json::parse(manifest);
    std::vector<std::string> texts;
    // Each record is dumped compactly, with nlohmann's default object keeping keys sorted, and the
    // texts are then sorted, so two manifests listing the same records in another order compare
    // equal.
    for (const auto& record : records) texts.push_back(record.dump());
    std::sort(texts.begin(), texts.end());
    return fmt::format("{}", fmt::join(texts, "\n"));
}

}  // namespace

std::string archive_difference(const std::string& a, const std::string& b) {
    // The total size is compared first, which needs no parsing; since a reordered manifest.json
    // keeps its length, equal archives always pass this check.
    if (a.size() != b.size()) return fmt::format("{} bytes against {}", a.size(), b.size());
    const auto left = archive_entries(a), right = archive_entries(b);
    if (left.size() != right.size()) return fmt::format("{} entries against {}", left.size(), right.size());
    for (size_t i = 0; i < left.size(); ++i) {
        const auto& x = left[i];
        const auto& y = right[i];
        // Entries are compared by position, so the same entries in another order differ at the
        // first misplaced name.
        if (x.name != y.name) return fmt::format("entry {} is {} against {}", i, x.name, y.name);
        if (x.type != y.type || x.mode != y.mode || x.uid != y.uid || x.gid != y.gid || x.mtime != y.mtime)
            return fmt::format("{}: another type, mode, owner or time", x.name);
        // Only the entry named exactly "manifest.json" is compared by its sorted records; every
        // other entry must match byte for byte.
        const bool same = x.name == "manifest.json" ? sorted_records(x.data) == sorted_records(y.data) : x.data == y.data;
        if (!same) return fmt::format("{}: other bytes", x.name);
    }
    return "";
}

}  // namespace baydock::test
