// The container engine as the pipeline sees it: five blocking operations behind one small
// interface, so packing and planning do not care how the engine is reached, and the one
// implementation that runs the `docker` command.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "common/result.hpp"

namespace baydock::images {

// Every operation blocks its thread until the engine is done (call it from the blocking
// pool) and reports a failure as one finished sentence. Implementations must be safe to
// call from several threads at once; the interface holds no state.
class DockerEngine {
public:
    virtual ~DockerEngine() = default;

    [[nodiscard]] virtual Result<void> check_available() const = 0;
    [[nodiscard]] virtual Result<void> pull(const std::string& reference,
                                            const std::optional<std::string>& platform) const = 0;
    // A pull that `stop` can end early (packing gives up on the pulls still running when
    // an image fails): once it is triggered the pull ends as soon as the engine can stop
    // it, with an error. This default cannot stop a pull and waits for its end.
    [[nodiscard]] virtual Result<void> pull_stoppable(const std::string& reference,
                                                      const std::optional<std::string>& platform,
                                                      common::StopSignal& stop) const {
        (void)stop;
        return pull(reference, platform);
    }
    // The image's registry digests, each "repository@digest", in the engine's order.
    [[nodiscard]] virtual Result<std::vector<std::string>> repo_digests(const std::string& reference) const = 0;
    [[nodiscard]] virtual Result<void> tag(const std::string& source, const std::string& target) const = 0;
    [[nodiscard]] virtual Result<void> save(const std::filesystem::path& archive,
                                            const std::vector<std::string>& references,
                                            const std::optional<std::string>& platform) const = 0;
    // The platform to hand save() for images of `platform`: `platform` itself, or none
    // where the engine's save has no platform option and would refuse it, so a packing
    // can learn that while its pulls run rather than from a failed save. This default
    // keeps `platform`. Never fails: when the answer cannot be had it is `platform`, and
    // save() meets whatever went wrong itself.
    [[nodiscard]] virtual std::optional<std::string> save_platform(const std::optional<std::string>& platform) const {
        return platform;
    }
};

// A front end creates one engine and shares it with every step and task of a build.
using SharedDockerEngine = std::shared_ptr<const DockerEngine>;

// Runs `docker` (found on PATH) for every operation: no shell, standard input at end of
// file, both output streams captured. Stateless, so concurrent calls are independent
// processes.
//
// Image references usually come from a downloaded list; one that starts with "-" would
// be read by docker as an option, so every operation that takes references refuses it
// before docker runs.
class DockerCli final : public DockerEngine {
public:
    [[nodiscard]] Result<void> check_available() const override;
    [[nodiscard]] Result<void> pull(const std::string& reference,
                                    const std::optional<std::string>& platform) const override;
    // The docker client is killed when `stop` is triggered.
    [[nodiscard]] Result<void> pull_stoppable(const std::string& reference, const std::optional<std::string>& platform,
                                              common::StopSignal& stop) const override;
    [[nodiscard]] Result<std::vector<std::string>> repo_digests(const std::string& reference) const override;
    [[nodiscard]] Result<void> tag(const std::string& source, const std::string& target) const override;
    // A save with a platform that docker refuses because it cannot pass the option on
    // ("unknown flag" from a 20.10 client; "\"--platform\" requires API version" from a
    // client newer than its daemon) is run once more without it.
    [[nodiscard]] Result<void> save(const std::filesystem::path& archive, const std::vector<std::string>& references,
                                    const std::optional<std::string>& platform) const override;
    // Asks the client's argument parser, which needs no daemon: `docker save --platform
    // {platform} --help` prints the help where the option exists and fails with "unknown
    // flag" where it does not (a 20.10 client), which gives none.
    [[nodiscard]] std::optional<std::string> save_platform(const std::optional<std::string>& platform) const override;
};

// Runs `docker` with these arguments to its end (or until `stop`, when given, kills it).
// The error, when it cannot be started or waited for: "could not run `docker {args}`:
// {os error}".
[[nodiscard]] Result<common::ProcessOutput> run_docker(const std::vector<std::string>& args,
                                                       common::StopSignal* stop = nullptr);

// "`docker {args}` failed ({exit status}): {standard error, decoded, trimmed and escaped
// as common::escape_outside_text does}".
std::string docker_failure(const std::vector<std::string>& args, const common::ProcessOutput& outcome);

// "save", "-o", path, ["--platform", platform], then every reference in order.
std::vector<std::string> docker_save_args(const std::string& archive, const std::vector<std::string>& references,
                                          const std::optional<std::string>& platform);

// Reads the output of `image inspect --format {{json .RepoDigests}}`: "null" and [] are
// an empty list; anything but an array of texts is "unparseable RepoDigests for {}: {}".
[[nodiscard]] Result<std::vector<std::string>> parse_repo_digests(const std::string& reference,
                                                                  const std::string& output);

// Refuses a reference that docker would take for an option:
// "Invalid image reference `{}`: it must not start with '-'".
[[nodiscard]] Result<void> check_image_reference(const std::string& reference);

}  // namespace baydock::images
