// The docker side of the test rig: a real engine and a local registry started by the test
// program (one for all its cases), and the `docker` stand-in for what a real engine
// cannot be made to do on demand.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/process.hpp"
#include "support/test_support.hpp"

namespace baydock::test {

// Variables set in this process for as long as the object lives, then restored.
class EnvGuard {
public:
    EnvGuard() = default;
    explicit EnvGuard(const std::map<std::string, std::string>& variables);

private:
    std::vector<std::unique_ptr<ScopedEnv>> scoped_;
};

// An image pushed to the rig's registry and removed from the engine, so the pipeline
// really pulls it.
struct SeededImage {
    std::string repository;  // "127.0.0.1:PORT/test/app"
    std::string tag;         // "1"
    std::string ref;         // "127.0.0.1:PORT/test/app:1"
    std::string digest;      // the registry's manifest digest, "sha256:..."
};

// Debian's dockerd (vfs storage, no networking changes) on a private unix socket and
// docker-registry on 127.0.0.1, both started on first use and stopped, with their
// folders removed, when the program ends. dockerd needs root: without it, shared()
// throws with a message that says so. Helpers throw std::runtime_error on failure, which
// GoogleTest reports as the test's failure.
class DockerRig {
public:
    // The program's one rig, started on the first call (a failed start is re-reported
    // to every later caller).
    static DockerRig& shared();

    ~DockerRig();
    DockerRig(const DockerRig&) = delete;
    DockerRig& operator=(const DockerRig&) = delete;

    // "unix:///tmp/.../docker.sock"
    const std::string& docker_host() const { return docker_host_; }
    // A folder holding only `docker`, a link to Debian's client (the /usr/local/bin client
    // speaks a newer API than this daemon); put it first on PATH.
    const std::filesystem::path& path_dir() const { return path_dir_; }
    // "127.0.0.1:PORT"
    const std::string& registry() const { return registry_; }

    // DOCKER_HOST, DOCKER_CONFIG (a private client folder) and PATH with path_dir first:
    // for child processes of end-to-end tests.
    std::map<std::string, std::string> environment() const;
    // The same, set in this process for in-process tests.
    [[nodiscard]] EnvGuard activate() const { return EnvGuard(environment()); }

    // Images seeded when the rig started: test/app:1, test/worker:1, test/db:1.
    const std::vector<SeededImage>& standard_images() const { return standard_; }

    // Imports a one-file image whose content is `content`, pushes it as
    // registry()/repository:tag (replacing what the tag named before), removes it from
    // the engine and returns it with the registry's digest.
    SeededImage seed_image(const std::string& repository, const std::string& tag, const std::string& content);
    // The digest the registry now serves for repository:tag ("sha256:...").
    std::string registry_digest(const std::string& repository, const std::string& tag) const;
    // A repository name not used before in this program ("test/NAME-N").
    std::string unique_repository(const std::string& name);

    // Runs Debian's docker client against the rig's engine.
    common::ProcessOutput docker(const std::vector<std::string>& args) const;
    // As docker(), throwing with its standard error when it fails.
    std::string docker_ok(const std::vector<std::string>& args) const;
    // Removes an image from the engine if it is there.
    void remove_local(const std::string& ref) const;

private:
    DockerRig();
    void start_dockerd();
    void start_registry();

    TempDir root_{"bdk"};
    std::filesystem::path path_dir_;
    std::string docker_host_;
    std::string registry_;
    uint16_t registry_port_ = 0;
    std::unique_ptr<BackgroundProcess> dockerd_;
    std::unique_ptr<BackgroundProcess> registry_process_;
    std::vector<SeededImage> standard_;
    int seeds_ = 0;
};

// The `docker` stand-in (tests/tools/docker_standin.py) installed in a folder of its own.
// Its behaviour is a list of rules (see the script); every run's argument vector is
// logged.
class DockerStandin {
public:
    explicit DockerStandin(const std::filesystem::path& dir);

    void set_rules(const std::vector<nlohmann::json>& rules);
    // The argument vectors of every run so far, without the program name.
    std::vector<std::vector<std::string>> calls() const;
    // The same with each run's process id, in the order the runs started.
    struct Run {
        std::vector<std::string> argv;
        pid_t pid = 0;
    };
    std::vector<Run> runs() const;
    // The most runs of `command` ("pull", "image inspect", ...) that were going at once.
    size_t most_at_once(const std::string& command) const;
    const std::filesystem::path& path_dir() const { return path_dir_; }

    // PATH with path_dir first and the stand-in's two variables.
    std::map<std::string, std::string> environment() const;
    [[nodiscard]] EnvGuard activate() const { return EnvGuard(environment()); }

private:
    std::filesystem::path path_dir_;
    std::filesystem::path config_;
    std::filesystem::path log_;
};

// A stand-in in a folder of its own, first on PATH for as long as the object lives: the
// set-up of every test that needs docker to fail on demand.
struct ActiveDockerStandin {
    TempDir dir{"bd-st"};
    DockerStandin standin{dir.path()};
    EnvGuard env = standin.activate();
};

// The RepoTags of every image record in an images.tar's manifest.json, read with tar.
std::set<std::string> archive_tags(const std::filesystem::path& images_tar);

// Whether two archives that docker save wrote hold the same entries in the same order,
// each with the same name, type, mode, owner, time and bytes, and as many bytes in all;
// only manifest.json's image records may come in another order, since docker lists
// them in no fixed one. "" when they do, else what differs first.
std::string archive_difference(const std::string& a, const std::string& b);

}  // namespace baydock::test
