// DockerCli: each operation is one (for save at most two) `docker` child processes.
#include "images/docker_engine.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/json.hpp"
#include "common/text.hpp"

namespace baydock::images {
namespace {

// The slot receives run_docker's error, which already says which command could not run.
constexpr const char* kNotAvailableText =
    "Docker is required to build a Full Release bundle (images are pulled and saved into images.tar) but is not "
    "available: {}";
// The slot receives the full docker_failure sentence from `docker version`.
constexpr const char* kNotReachableText =
    "Docker is required to build a Full Release bundle (images are pulled and saved into images.tar) but the "
    "Docker daemon is not reachable. {}";

// docker's words as they stand in a message: whatever they hold is shown escaped, so
// nothing a registry or an image put into them acts on the terminal that shows them.
std::string stderr_text(const common::ProcessOutput& outcome) {
    // Standard error is decoded lossily, trimmed, then escaped, in that order.
    return common::escape_outside_text(common::trim(common::lossy_utf8(outcome.stderr_bytes)));
}

// Whether docker refused `save --platform` as a client that cannot pass the option on:
// one whose save has no such flag (20.10), or a newer client whose daemon's API is older
// than the option ("\"--platform\" requires API version 1.48, but the Docker daemon API
// version is 1.41").
bool refuses_platform_option(const common::ProcessOutput& outcome) {
    // Plain substring matches on the decoded standard error; either wording counts as a refusal.
    const std::string words = common::lossy_utf8(outcome.stderr_bytes);
    return words.find("unknown flag") != std::string::npos ||
           words.find("\"--platform\" requires API version") != std::string::npos;
}

// Start failures pass through unchanged; an unsuccessful exit becomes docker_failure.
Result<void> run_checked(const std::vector<std::string>& args, common::StopSignal* stop = nullptr) {
    // Without a stop signal the child runs to its end.
    auto outcome = run_docker(args, stop);
    if (!outcome) return fail(outcome.error());
    if (!outcome->status.success()) return fail(docker_failure(args, *outcome));
    return {};
}

}  // namespace

Result<common::ProcessOutput> run_docker(const std::vector<std::string>& args, common::StopSignal* stop) {
    common::ProcessOptions options;
    options.argv.reserve(args.size() + 1);
    options.argv.push_back("docker");
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    // Standard input is null so docker never waits on the terminal; both outputs are captured to
    // build messages and read results.
    options.stdin_mode = common::StdinMode::null;
    options.stdout_mode = common::OutputMode::capture;
    options.stderr_mode = common::OutputMode::capture;
    options.stop = stop;
    auto outcome = common::run_process(options);
    // The command is shown with its arguments joined by single spaces.
    if (!outcome) return fail(fmt::format("could not run `docker {}`: {}", fmt::join(args, " "), outcome.error()));
    return outcome;
}

std::string docker_failure(const std::vector<std::string>& args, const common::ProcessOutput& outcome) {
    return fmt::format("`docker {}` failed ({}): {}", fmt::join(args, " "), outcome.status.text(),
                       stderr_text(outcome));
}

std::vector<std::string> docker_save_args(const std::string& archive, const std::vector<std::string>& references,
                                          const std::optional<std::string>& platform) {
    // The options come before every reference, so no reference can sit where docker expects an
    // option value.
    std::vector<std::string> args = {"save", "-o", archive};
    if (platform) {
        args.push_back("--platform");
        args.push_back(*platform);
    }
    args.insert(args.end(), references.begin(), references.end());
    return args;
}

Result<std::vector<std::string>> parse_repo_digests(const std::string& reference, const std::string& output) {
    // Parsed as an optional list, so JSON null becomes nullopt and then an empty list, just like
    // [].
    auto parsed = common::json::parse_as<std::optional<std::vector<std::string>>>(
        common::trim(common::lossy_utf8(output)));
    if (!parsed) return fail(fmt::format("unparseable RepoDigests for {}: {}", reference, parsed.error()));
    return parsed->value_or(std::vector<std::string>{});
}

Result<void> check_image_reference(const std::string& reference) {
    // Only a leading '-' is refused; an empty reference passes this check.
    if (reference.starts_with('-'))
        return fail(fmt::format("Invalid image reference `{}`: it must not start with '-'", reference));
    return {};
}

Result<void> DockerCli::check_available() const {
    // Server.Version needs the daemon: a docker that cannot start is "not available", and one that
    // exits unsuccessfully means the daemon is "not reachable".
    const std::vector<std::string> args = {"version", "--format", "{{.Server.Version}}"};
    auto outcome = run_docker(args);
    if (!outcome) return fail(fmt::format(kNotAvailableText, outcome.error()));
    if (!outcome->status.success()) return fail(fmt::format(kNotReachableText, docker_failure(args, *outcome)));
    return {};
}

namespace {

std::vector<std::string> pull_args(const std::string& reference, const std::optional<std::string>& platform) {
    std::vector<std::string> args = {"pull", "--quiet"};
    if (platform) {
        args.push_back("--platform");
        args.push_back(*platform);
    }
    args.push_back(reference);
    return args;
}

}  // namespace

Result<void> DockerCli::pull(const std::string& reference, const std::optional<std::string>& platform) const {
    // ok already holds the error, so it is returned as it stands.
    if (auto ok = check_image_reference(reference); !ok) return ok;
    return run_checked(pull_args(reference, platform));
}

Result<void> DockerCli::pull_stoppable(const std::string& reference, const std::optional<std::string>& platform,
                                       common::StopSignal& stop) const {
    if (auto ok = check_image_reference(reference); !ok) return ok;
    return run_checked(pull_args(reference, platform), &stop);
}

Result<std::vector<std::string>> DockerCli::repo_digests(const std::string& reference) const {
    // The Result<void> error is rewrapped because this returns a list.
    if (auto ok = check_image_reference(reference); !ok) return fail(ok.error());
    // The reference goes last, after the format option and its template.
    const std::vector<std::string> args = {"image", "inspect", "--format", "{{json .RepoDigests}}", reference};
    auto outcome = run_docker(args);
    if (!outcome) return fail(outcome.error());
    if (!outcome->status.success()) return fail(docker_failure(args, *outcome));
    return parse_repo_digests(reference, outcome->stdout_bytes);
}

Result<void> DockerCli::tag(const std::string& source, const std::string& target) const {
    if (auto ok = check_image_reference(source); !ok) return ok;
    if (auto ok = check_image_reference(target); !ok) return ok;
    return run_checked({"tag", source, target});
}

std::optional<std::string> DockerCli::save_platform(const std::optional<std::string>& platform) const {
    if (!platform) return platform;
    // The client checks the flag before it prints help, so this needs no daemon; the run's output
    // is otherwise unused.
    auto outcome = run_docker({"save", "--platform", *platform, "--help"});
    // The same sign that makes save() try again without the option.
    if (outcome && !outcome->status.success() && refuses_platform_option(*outcome)) return std::nullopt;
    return platform;
}

Result<void> DockerCli::save(const std::filesystem::path& archive, const std::vector<std::string>& references,
                             const std::optional<std::string>& platform) const {
    // Every reference is checked before any docker runs, so one bad reference stops the whole
    // save.
    for (const auto& reference : references)
        if (auto ok = check_image_reference(reference); !ok) return ok;
    // docker receives the archive path as text produced by lossy_utf8.
    const std::string path_text = common::lossy_utf8(archive.native());

    auto outcome = run_docker(docker_save_args(path_text, references, platform));
    if (!outcome) return fail(outcome.error());
    if (outcome->status.success()) return {};

    // A docker that cannot pass --platform on says so and gets one more try without.
    if (platform && refuses_platform_option(*outcome)) {
        // Only one retry, and only after a recognized refusal; if it fails, the message below
        // reports the retry's status and standard error.
        outcome = run_docker(docker_save_args(path_text, references, std::nullopt));
        if (!outcome) return fail(outcome.error());
        if (outcome->status.success()) return {};
    }
    // Unlike docker_failure, the message names only `docker save`, not its archive path and
    // reference arguments.
    return fail(fmt::format("`docker save` failed ({}): {}", outcome->status.text(), stderr_text(*outcome)));
}

}  // namespace baydock::images
