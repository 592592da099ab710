// DockerCli against the real engine of the rig, and against the stand-in for what a real
// engine cannot be made to do.
#include "images/docker_engine.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/docker_rig.hpp"
#include "support/test_support.hpp"

namespace baydock::images {
namespace {

using test::DockerRig;
using test::DockerStandin;
using test::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using Args = std::vector<std::string>;

// One client is shared by every test in this file. It is const, so only const members can be
// called on it. What each call meets is set by the environment the fixture or row arranges: the
// standin's rules, PATH or DOCKER_HOST.
const DockerCli docker;

// Only the error matters to these checks.
Result<void> as_void(const Result<std::vector<std::string>>& r) {
    // An error is passed on unchanged through fail(). A decoded list, whatever it holds, becomes
    // an empty success. This lets repo_digests share the Result<void> call type of the failure
    // tables.
    if (!r) return fail(r.error());
    return {};
}

// The standin is installed for the whole life of each test of this fixture, and the archive paths
// live under the fixture's own TempDir.
class DockerCliWithStandin : public ::testing::Test {
protected:
    test::ActiveDockerStandin active;
    // Members are built in declaration order, so `active` exists before this reference into it is
    // bound. Moving this line above `active` would bind it to an unconstructed object.
    DockerStandin& standin = active.standin;
    TempDir dir;
};

// Each row pairs one DockerCli call with the exact argv the standin must record for it. The loop
// then checks that the call succeeded and added exactly one run.
TEST_F(DockerCliWithStandin, RunsEachOperationWithItsExactArguments) {
    struct Row {
        const char* name;
        std::function<bool()> call;
        Args argv;
    };
    // The save rows write their archive inside the fixture's TempDir, never elsewhere.
    const std::string archive = (dir / "images.tar").string();
    // repo_digests needs output it can decode. "[]\n" decodes to an empty list, so the inspection
    // row reports success.
    standin.set_rules({{{"command", "image inspect"}, {"stdout", "[]\n"}}});
    // The save rows pass "b:2" before "a:1" to show that references keep the caller's order rather
    // than being sorted. The --platform pair goes after "-o <archive>" and before the references.
    const std::vector<Row> rows = {
        {"the availability check", [] { return docker.check_available().has_value(); },
         {"version", "--format", "{{.Server.Version}}"}},
        {"a pull without platform", [] { return docker.pull("reg.example/app:1", std::nullopt).has_value(); },
         {"pull", "--quiet", "reg.example/app:1"}},
        {"a pull with platform", [] { return docker.pull("reg.example/app:1", "linux/amd64").has_value(); },
         {"pull", "--quiet", "--platform", "linux/amd64", "reg.example/app:1"}},
        {"an inspection", [] { return docker.repo_digests("reg.example/app:1").has_value(); },
         {"image", "inspect", "--format", "{{json .RepoDigests}}", "reg.example/app:1"}},
        {"a tag", [] { return docker.tag("app@sha256:ab", "app:1").has_value(); }, {"tag", "app@sha256:ab", "app:1"}},
        {"a save without platform", [&] { return docker.save(archive, {"b:2", "a:1"}, std::nullopt).has_value(); },
         {"save", "-o", archive, "b:2", "a:1"}},
        {"a save with platform", [&] { return docker.save(archive, {"a:1"}, "linux/arm64").has_value(); },
         {"save", "-o", archive, "--platform", "linux/arm64", "a:1"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Counting before each call keeps every row independent of the runs that earlier rows left
        // in the log.
        size_t before = standin.calls().size();
        EXPECT_TRUE(row.call());
        auto calls = standin.calls();
        // If a retry or a second run had happened, calls.back() would compare the wrong run, so
        // the row stops here.
        ASSERT_EQ(calls.size(), before + 1);
        EXPECT_EQ(calls.back(), row.argv);
    }
    // docker_save_args is also checked directly, without running anything: platform after the
    // output option, references last and in the given order.
    EXPECT_EQ(docker_save_args("/b/images.tar", {"x:1", "y:2"}, "linux/amd64"),
              (Args{"save", "-o", "/b/images.tar", "--platform", "linux/amd64", "x:1", "y:2"}));
}

// The failure text is "`docker <argv joined by spaces>` failed (<status>): <stderr trimmed at both
// ends>". The status reads "exit status: N" for an exit, or "signal: N (NAME)" for a signal.
TEST_F(DockerCliWithStandin, FailureTextsNameArgumentsStatusAndTrimmedStandardError) {
    struct Row {
        const char* name;
        nlohmann::json rule;
        std::function<Result<void>()> call;
        std::string expected;
    };
    // In the first row, " \n\tError response from daemon: manifest unknown\n\n" loses its leading
    // blank, newline and tab and its two trailing newlines. Only the daemon's sentence remains
    // after ": ".
    const std::vector<Row> rows = {
        {"stderr is trimmed at both ends",
         {{"command", "pull"}, {"exit", 1}, {"stderr", " \n\tError response from daemon: manifest unknown\n\n"}},
         [] { return docker.pull("app:1", std::nullopt); },
         "`docker pull --quiet app:1` failed (exit status: 1): Error response from daemon: manifest unknown"},
        {"no stderr ends the text with the colon and blank",
         {{"command", "tag"}, {"exit", 3}},
         [] { return docker.tag("a:1", "b:1"); },
         "`docker tag a:1 b:1` failed (exit status: 3): "},
        {"a death by signal gives its number and name",
         {{"command", "pull"}, {"signal", "SIGKILL"}, {"stderr", "partial"}},
         [] { return docker.pull("app:1", "linux/amd64"); },
         "`docker pull --quiet --platform linux/amd64 app:1` failed (signal: 9 (SIGKILL)): partial"},
        {"invalid UTF-8 in stderr is replaced",
         {{"command", "image inspect"}, {"exit", 1}, {"stderr", "bad "}, {"stderr_hex", "ff"}},
         [] { return as_void(docker.repo_digests("app:1")); },
         "`docker image inspect --format {{json .RepoDigests}} app:1` failed (exit status: 1): bad \xEF\xBF\xBD"},
        {"a daemon that cannot be reached fails the availability check",
         {{"command", "version"}, {"exit", 1}, {"stderr", "Cannot connect to the Docker daemon.\n"}},
         [] { return docker.check_available(); },
         "Docker is required to build a Full Release bundle (images are pulled and saved into images.tar) but the "
         "Docker daemon is not reachable. `docker version --format {{.Server.Version}}` failed (exit status: 1): "
         "Cannot connect to the Docker daemon."},
    };
    // Each row installs only its own rule before its single call.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        standin.set_rules({row.rule});
        auto result = row.call();
        // result.error() is read only after this line proves the call failed.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), row.expected);
    }
}

// repo_digests decodes strictly. Both null and [] become an empty list, surrounding whitespace is
// accepted, and docker's order is kept. Every other input fails with the reference-naming prefix
// followed by the parser's message with line and column.
TEST_F(DockerCliWithStandin, DecodesRepoDigestsStrictly) {
    struct Row {
        const char* name;
        std::string output;
        Result<std::vector<std::string>> expected;
    };
    // Successes and errors are rendered into one string, so a single EXPECT_EQ compares either
    // kind and prints a readable difference.
    auto text = [](const Result<std::vector<std::string>>& r) {
        return r ? fmt::format("{}", fmt::join(*r, " | ")) : "error: " + r.error();
    };
    // The prefix names the reference that was inspected, "app:1" in every row.
    const std::string prefix = "unparseable RepoDigests for app:1: ";
    const std::vector<Row> rows = {
        {"null is an empty list", "null\n", std::vector<std::string>{}},
        {"an empty array is an empty list", "[]\n", std::vector<std::string>{}},
        {"texts keep docker's order", " [\"b/app@sha256:2\",\"a/app@sha256:1\"]\n",
         std::vector<std::string>{"b/app@sha256:2", "a/app@sha256:1"}},
        {"empty output", "", fail(prefix + "EOF while parsing a value at line 1 column 0")},
        {"another type", "{}", fail(prefix + "invalid type: map, expected a sequence at line 1 column 0")},
        {"a non-text element", "[\"a@b\",5]", fail(prefix + "invalid type: integer `5`, expected a string at line 1 column 8")},
        {"text after the value", "[] []", fail(prefix + "trailing characters at line 1 column 4")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        standin.set_rules({{{"command", "image inspect"}, {"stdout", row.output}}});
        // The expected Result is rendered the same way as the actual one. An error row therefore
        // matches only if the call failed with exactly that text.
        EXPECT_EQ(text(docker.repo_digests("app:1")), text(row.expected));
    }
}

// The save is run a second time without --platform only when a platform was given and docker's
// stderr shows that the option could not be passed on. That means the exact lowercase "unknown
// flag: --platform", or "--platform" quoted before "requires API version".
TEST_F(DockerCliWithStandin, RetriesSaveOnceWithoutPlatformOnlyWhenDockerCannotPassItOn) {
    const std::string archive = (dir / "images.tar").string();
    // "call": 1 limits the rule to the first save run. With no rule for the second run, that run
    // succeeds, as the first row expects.
    const nlohmann::json unknown_flag = {{"command", "save"},        {"call", 1},
                                         {"exit", 125},              {"stderr", "unknown flag: --platform\nSee 'docker save --help'.\n"}};
    // What docker 28's client answers when its daemon speaks an older API than the option.
    const nlohmann::json older_daemon = {
        {"command", "save"},
        {"call", 1},
        {"exit", 1},
        {"stderr", "\"--platform\" requires API version 1.48, but the Docker daemon API version is 1.41\n"}};
    struct Row {
        const char* name;
        std::vector<nlohmann::json> rules;
        std::optional<std::string> platform;
        std::optional<std::string> error;
        std::vector<Args> calls;
    };
    // The two argv shapes every row's log is compared against: the first run with the platform,
    // the retry without it.
    const Args with = {"save", "-o", archive, "--platform", "linux/amd64", "a:1", "b:1"};
    const Args without = {"save", "-o", archive, "a:1", "b:1"};
    const std::vector<Row> rows = {
        {"the second run succeeds", {unknown_flag}, "linux/amd64", std::nullopt, {with, without}},
        {"a client newer than its daemon", {older_daemon}, "linux/amd64", std::nullopt, {with, without}},
        {"the second run's failure is the one reported",
         {unknown_flag, {{"command", "save"}, {"call", 2}, {"exit", 1}, {"stderr", " no space left on device \n"}}},
         "linux/amd64",
         "`docker save` failed (exit status: 1): no space left on device",
         {with, without}},
        {"without a platform there is no retry",
         {{{"command", "save"}, {"exit", 125}, {"stderr", "unknown flag: --bogus"}}},
         std::nullopt,
         "`docker save` failed (exit status: 125): unknown flag: --bogus",
         {without}},
        {"other errors are not retried",
         {{{"command", "save"}, {"exit", 1}, {"stderr", "Unknown Flag: differs in case"}}},
         "linux/amd64",
         "`docker save` failed (exit status: 1): Unknown Flag: differs in case",
         {with}},
        {"nor another option's API version",
         {{{"command", "save"}, {"exit", 1}, {"stderr", "\"--output\" requires API version 1.99"}}},
         "linux/amd64",
         "`docker save` failed (exit status: 1): \"--output\" requires API version 1.99",
         {with}},
        // docker's words pass through escaped: what a registry put in them cannot act on a terminal.
        {"the words of a failure are escaped",
         {{{"command", "save"}, {"exit", 1}, {"stderr", "no such image: a\x1b[2J\nb\\c\u202e"}}},
         std::nullopt,
         "`docker save` failed (exit status: 1): no such image: a\\x1b[2J\\nb\\\\c\\u{202e}",
         {without}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh standin per row starts an empty call log, and its "call"-numbered rules count
        // from this row's first save.
        test::ActiveDockerStandin fresh;
        DockerStandin& row_standin = fresh.standin;
        row_standin.set_rules(row.rules);
        auto result = docker.save(archive, {"a:1", "b:1"}, row.platform);
        // A row either names the exact error expected, or expects success and prints the
        // unexpected error if there is one.
        if (row.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), *row.error);
        } else {
            EXPECT_TRUE(result) << result.error();
        }
        // The log shows whether the retry ran: two runs after a retryable refusal, one otherwise.
        EXPECT_EQ(row_standin.calls(), row.calls);
    }
}

// save_platform asks the client whether its save accepts the option, without touching any image.
// The platform comes back unless the answer is the exact unknown-flag refusal. No platform gives
// no answer and runs nothing.
TEST_F(DockerCliWithStandin, AsksTheClientWhetherItsSaveTakesAPlatform) {
    struct Row {
        const char* name;
        std::vector<nlohmann::json> rules;
        std::optional<std::string> platform;
        std::optional<std::string> answer;
        std::vector<Args> calls;
    };
    // "--help" after the option makes the client parse --platform and then only print usage.
    const Args probe = {"save", "--platform", "linux/arm64", "--help"};
    const std::vector<Row> rows = {
        {"the option exists: the help is printed", {}, "linux/arm64", "linux/arm64", {probe}},
        {"a 20.10 client refuses the option",
         {{{"command", "save"}, {"exit", 125}, {"stderr", "unknown flag: --platform\nSee 'docker save --help'.\n"}}},
         "linux/arm64",
         std::nullopt,
         {probe}},
        {"another failure leaves the platform for the save to meet",
         {{{"command", "save"}, {"exit", 1}, {"stderr", "Unknown Flag: differs in case"}}},
         "linux/arm64",
         "linux/arm64",
         {probe}},
        {"no platform: nothing to ask", {}, std::nullopt, std::nullopt, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::ActiveDockerStandin fresh;
        fresh.standin.set_rules(row.rules);
        EXPECT_EQ(docker.save_platform(row.platform), row.answer);
        EXPECT_EQ(fresh.standin.calls(), row.calls);
    }
    // Without a docker to ask, the save is left to report that itself.
    TempDir empty;
    // With PATH set to an empty directory, no docker can be found, so the question cannot even
    // run.
    test::ScopedEnv path("PATH", empty.path().string());
    EXPECT_EQ(docker.save_platform("linux/amd64"), "linux/amd64");
}

// One MiB (1 << 20 bytes) is written on each stream, far more than a pipe buffer holds. A reader
// that drained one stream to its end before touching the other could stay blocked with the child.
TEST_F(DockerCliWithStandin, DrainsAMegabyteOnEachStreamWithoutStalling) {
    standin.set_rules({{{"command", "pull"},
                        {"exit", 1},
                        {"stdout", "o"},
                        {"stdout_repeat", 1 << 20},
                        {"stderr", "e"},
                        {"stderr_repeat", 1 << 20}}});
    auto result = docker.pull("app:1", std::nullopt);
    ASSERT_FALSE(result);
    const std::string prefix = "`docker pull --quiet app:1` failed (exit status: 1): ";
    // The error is the prefix plus exactly 1048576 bytes. All of stderr is kept, stdout is left
    // out, and nothing is trimmed because 'e' is not whitespace.
    ASSERT_EQ(result.error().size(), prefix.size() + (1u << 20));
    EXPECT_THAT(result.error(), StartsWith(prefix + "eeee"));
}

// Every operation rejects a reference that begins with '-' before running docker, since docker
// would parse it as an option.
TEST_F(DockerCliWithStandin, RefusesReferencesThatDockerWouldReadAsOptions) {
    const std::string archive = (dir / "images.tar").string();
    const std::vector<std::pair<const char*, std::function<Result<void>()>>> rows = {
        {"pull", [] { return docker.pull("--help", std::nullopt); }},
        {"inspection", [] { return as_void(docker.repo_digests("--help")); }},
        {"tag source", [] { return docker.tag("--help", "app:1"); }},
        {"tag target", [] { return docker.tag("app:1", "--help"); }},
        {"save", [&] { return docker.save(archive, {"app:1", "--help"}, std::nullopt); }},
    };
    for (const auto& [name, call] : rows) {
        SCOPED_TRACE(name);
        auto result = call();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "Invalid image reference `--help`: it must not start with '-'");
    }
    // Across all five rows, no run at all reached the standin.
    EXPECT_TRUE(standin.calls().empty());
}

// When the executable cannot be started, the text is "could not run `...`: <OS error>".
// check_available wraps this as "not available", whereas a daemon that answers with a failure is
// "not reachable".
TEST(DockerCliWithoutDocker, ReportsThatDockerCannotBeRun) {
    TempDir empty;
    test::ScopedEnv path("PATH", empty.path().string());
    auto check = docker.check_available();
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error(),
              "Docker is required to build a Full Release bundle (images are pulled and saved into images.tar) but is "
              "not available: could not run `docker version --format {{.Server.Version}}`: No such file or "
              "directory (os error 2)");
    auto pull = docker.pull("app:1", "linux/amd64");
    ASSERT_FALSE(pull);
    EXPECT_EQ(pull.error(),
              "could not run `docker pull --quiet --platform linux/amd64 app:1`: No such file or directory (os error 2)");
    auto save = docker.save("/b/images.tar", {"app:1"}, std::nullopt);
    ASSERT_FALSE(save);
    EXPECT_EQ(save.error(), "could not run `docker save -o /b/images.tar app:1`: No such file or directory (os error 2)");
}

// --- the real engine ------------------------------------------------------------------

class DockerCliWithRealEngine : public ::testing::Test {
protected:
    // The rig is shared by all tests that use it. `env` is declared after `rig` because it is
    // initialised from it.
    DockerRig& rig = DockerRig::shared();
    test::EnvGuard env = rig.activate();
};

TEST_F(DockerCliWithRealEngine, PullsInspectsTagsAndSavesThroughTheRealEngine) {
    // Each test seeds its own repository in the rig's registry, so these digests and tags are this
    // test's alone.
    auto image = rig.seed_image(rig.unique_repository("engine"), "1", "engine test");
    ASSERT_TRUE(docker.check_available());

    ASSERT_TRUE(docker.pull(image.ref, "linux/amd64")) << "pull by tag";
    // After a pull by tag, RepoDigests holds exactly one item: repository@digest.
    EXPECT_EQ(docker.repo_digests(image.ref), std::vector<std::string>{image.repository + "@" + image.digest});

    const std::string pinned = image.repository + "@" + image.digest;
    rig.remove_local(image.ref);
    // The local copy is removed first, so this pull by tag@digest really fetches the image again.
    ASSERT_TRUE(docker.pull(image.ref + "@" + image.digest, std::nullopt)) << "pull by tag@digest";
    EXPECT_FALSE(docker.repo_digests(image.ref)) << "a pull by digest leaves no tag";
    // Tagging the pinned form restores the tag, and the inspection by tag then answers with that
    // one digest again.
    ASSERT_TRUE(docker.tag(pinned, image.ref));
    EXPECT_EQ(docker.repo_digests(image.ref), std::vector<std::string>{pinned});

    // This engine's save has no --platform: the retry runs for real.
    TempDir out;
    auto saved = docker.save(out / "images.tar", {image.ref}, "linux/amd64");
    ASSERT_TRUE(saved) << saved.error();
    // A non-empty file shows that the second, platform-less save wrote the archive.
    EXPECT_GT(std::filesystem::file_size(out / "images.tar"), 0u);
}

TEST_F(DockerCliWithRealEngine, ReportsTheRealEnginesFailures) {
    const std::string missing = rig.registry() + "/test/never-pushed:1";
    auto pull = docker.pull(missing, std::nullopt);
    ASSERT_FALSE(pull);
    // The real daemon's wording is checked only by its start and by "not found". The rest of the
    // text comes from the registry.
    EXPECT_THAT(pull.error(), StartsWith("`docker pull --quiet " + missing + "` failed (exit status: 1): Error"));
    EXPECT_THAT(pull.error(), HasSubstr("not found"));

    // An image that came from no registry has an empty RepoDigests.
    TempDir work;
    test::write_text(work / "rootfs/file", "local only\n");
    // run_process runs tar directly to pack a one-file root filesystem for `docker import`.
    ASSERT_TRUE(common::run_process({.argv = {"tar", "-C", (work / "rootfs").string(), "-cf",
                                              (work / "local.tar").string(), "."}}));
    rig.docker_ok({"import", (work / "local.tar").string(), "local/only:1"});
    // The imported image exists locally but came from no registry, so the inspection succeeds with
    // an empty list rather than failing.
    EXPECT_EQ(docker.repo_digests("local/only:1"), std::vector<std::string>{});
    rig.remove_local("local/only:1");

    // DOCKER_HOST points at a socket path that was never created. The client binary runs, but its
    // daemon cannot be reached.
    test::ScopedEnv host("DOCKER_HOST", "unix://" + (work / "no-daemon.sock").string());
    auto check = docker.check_available();
    ASSERT_FALSE(check);
    EXPECT_THAT(check.error(),
                StartsWith("Docker is required to build a Full Release bundle (images are pulled and saved into "
                           "images.tar) but the Docker daemon is not reachable. `docker version --format "
                           "{{.Server.Version}}` failed (exit status: 1): Cannot connect to the Docker daemon at unix://"));
}

}  // namespace
}  // namespace baydock::images
