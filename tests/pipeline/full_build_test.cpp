// The full release build end to end: a real release server serving a real bundle
// archive, the real docker engine and registry of the rig (or the stand-in where the
// test needs docker's argument vectors), and a real forward proxy for the download.
#include "pipeline/full_build.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "bundle/bundle_file.hpp"
#include "bundle/checksums.hpp"
#include "bundle/manifest.hpp"
#include "common/process.hpp"
#include "support/docker_rig.hpp"
#include "support/event_log.hpp"
#include "support/printers.hpp"
#include "support/proxy.hpp"
#include "support/release_server.hpp"
#include "support/test_support.hpp"

namespace baydock::pipeline {
namespace {

using test::archive_tags;
using test::EventLog;
using test::runtime;
using test::TempDir;
using Names = std::vector<std::string>;

// The exact progress message the build emits when it is given a proxy. ABlankProxyGivesNoNote
// expects it never to appear, and LeavesOutTheImagesOfProfilesNotSelected expects it right after
// the filtering event.
const char* const kProxyNote =
    "Note: image pulls are made by the Docker daemon and do not use the app proxy; configure the proxy in Docker.";

// Runs the build the way the front ends do: on a worker thread of the runtime. The
// failure's text; its kind is checked where it matters.
Result<BuiltBundle> build(const std::string& version, const std::filesystem::path& staging,
                                     const Names& profiles, const std::optional<std::string>& proxy,
                                     const common::ProgressSink& sink, const images::SharedDockerEngine& engine) {
    // Several tests pass nullptr as the sink and still expect the build to succeed, so the build
    // must run without a progress sink.
    const BuildContext context{runtime(), sink, engine};
    const BuildRequest request{.version = version, .staging_dir = staging, .profiles = profiles, .proxy = proxy};
    // The lambda captures context and request by reference. join() is called in the same
    // expression, so both are still in scope while the task runs.
    auto joined = runtime().spawn([&] { return build_full_release(context, request); }).join();
    // A failed join means the spawned task ended without producing a value. That case gets its own
    // prefix so it is never confused with an ordinary build failure.
    if (!joined) return fail("the build task itself failed: " + joined.error());
    // Every failing test compares error() with an exact string, so only the text of the failure
    // matters here.
    return text_result(std::move(*joined));
}

// A release bundle archive published on the server, and the server named by
// OV_RELEASE_BASE_URL for as long as the object lives.
class PublishedRelease {
public:
    // Each file is written into a temporary folder, then packed and published. For example,
    // version "1.0.0" is served at "/releases/1.0.0/orvane-bundle-1.0.0.tar.gz", the path the
    // tests count in requests_for. base_url_ is declared before archive_, so the environment
    // variable is set before the body runs.
    PublishedRelease(test::ReleaseServer& server, std::string version, const std::map<std::string, std::string>& files)
        : version_(std::move(version)), base_url_("OV_RELEASE_BASE_URL", server.base_url()) {
        TempDir source("bd-rel");
        // With -C, the names appended below are relative to the source folder, so the archive
        // entries have no directory prefix. bundle.tar.gz is written into that same folder but is
        // not packed, because only the named files are listed.
        Names argv{"tar", "-C", source.path().string(), "-czf", (source / "bundle.tar.gz").string()};
        for (const auto& [name, content] : files) {
            test::write_text(source / name, content);
            argv.push_back(name);
        }
        // A tar that cannot be run or exits unsuccessfully throws, so the test fails here instead
        // of serving a missing archive.
        auto tar = common::run_process({.argv = argv});
        if (!tar || !tar->status.success()) throw std::runtime_error("tar could not make the release archive");
        // The bytes are kept so that archive_bytes can report the size the progress events must
        // carry.
        archive_ = test::read_text(source / "bundle.tar.gz");
        server.put(fmt::format("/releases/{}/orvane-bundle-{}.tar.gz", version_, version_), archive_);
    }
    // Tests compare bytes_downloaded and total_bytes of the filtering and completed events with
    // this size.
    uint64_t archive_bytes() const { return archive_.size(); }

private:
    std::string version_;
    test::ScopedEnv base_url_;
    std::string archive_;
};

// Reads the manifest the build left in the staging folder and throws on a parse error, so a
// malformed manifest fails the calling test.
bundle::BundleManifest read_manifest(const std::filesystem::path& staging) {
    auto manifest = bundle::parse_bundle_manifest(test::read_text(staging / "bundle-manifest.json"));
    if (!manifest) throw std::runtime_error(manifest.error());
    return *manifest;
}

// --- image_platform -------------------------------------------------------------------

TEST(ImagePlatform, ComesFromTheEnvironmentOnEveryCall) {
    // Each row names the case, the OV_IMAGE_PLATFORM value (nullopt for unset) and the platform
    // image_platform must return (nullopt for none).
    struct Row {
        const char* name;
        std::optional<std::string> value;
        std::optional<std::string> platform;
    };
    // An unset variable or text that is not valid UTF-8 falls back to linux/amd64. An empty or
    // all-blank value, including the no-break space U+00A0, means no platform at all. Surrounding
    // whitespace and a newline are trimmed, so "  linux/arm64/v8\n" gives "linux/arm64/v8".
    const Row rows[] = {
        {"unset", std::nullopt, "linux/amd64"},
        {"not valid UTF-8", "linux/\xff", "linux/amd64"},
        {"empty", "", std::nullopt},
        {"blank", " \t\u00a0", std::nullopt},
        {"a value with blanks around it", "  linux/arm64/v8\n", "linux/arm64/v8"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The variable is changed before every call within one test, so a value cached from an
        // earlier row would fail a later one.
        test::ScopedEnv env("OV_IMAGE_PLATFORM", row.value);
        EXPECT_EQ(image_platform(), row.platform);
    }
}

// --- the blocking tasks ---------------------------------------------------------------

// An engine for the paths no docker can take on demand: an operation that throws, so the
// blocking task ends abnormally and cannot be joined with a value.
class ThrowingEngine final : public images::DockerEngine {
public:
    // true makes the availability check throw. false lets the check pass and makes the first pull
    // throw instead. The other operations only return "unused" failures, because neither path
    // reaches them.
    explicit ThrowingEngine(bool throw_on_check) : throw_on_check_(throw_on_check) {}
    Result<void> check_available() const override {
        if (throw_on_check_) throw std::runtime_error("engine exploded");
        return {};
    }
    Result<void> pull(const std::string&, const std::optional<std::string>&) const override {
        throw std::runtime_error("pull exploded");
    }
    Result<std::vector<std::string>> repo_digests(const std::string&) const override { return fail("unused"); }
    Result<void> tag(const std::string&, const std::string&) const override { return fail("unused"); }
    Result<void> save(const std::filesystem::path&, const std::vector<std::string>&,
                      const std::optional<std::string>&) const override {
        return fail("unused");
    }

private:
    bool throw_on_check_;
};

// Each row holds the list file's content (nullopt removes the file) and the exact error expected.
// The oversize row writes kMaxBundleFileBytes + 1 bytes, and the expected text names 16777217
// against 16777216, so the limit is 16777216 bytes.
TEST(PackReleaseImages, NamesAnImageListItCannotUse) {
    struct Row {
        const char* name;
        std::optional<std::string> list;
        std::string error;  // after the folder path where the text names it
    };
    TempDir dir;
    const std::string path = (dir / "image-digests.tsv").string();
    const Row rows[] = {
        {"missing", std::nullopt,
         "Cannot pack images: " + path + " is missing or unreadable: No such file or directory (os error 2)"},
        {"not UTF-8", "team/app:1\xc0\n",
         "Cannot pack images: " + path + " is missing or unreadable: stream did not contain valid UTF-8"},
        {"larger than a bundle file may be", std::string(bundle::kMaxBundleFileBytes + 1, '#'),
         "Cannot pack images: " + path + " is missing or unreadable: " + path +
             " is 16777217 bytes, larger than the 16777216 bytes a bundle file may have"},
        {"only comments and blanks", "# core images\n\n   \t\r\n",
         "Cannot pack images: image-digests.tsv lists no images for the selected profiles. A Full Release bundle "
         "must contain its images."},
    };
    // The engine would throw if packing got as far as a pull.
    auto engine = std::make_shared<ThrowingEngine>(false);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The file is removed before each row so that rows do not leak into one another.
        // std::filesystem::remove returns false rather than throwing when the file is already
        // gone.
        std::filesystem::remove(dir / "image-digests.tsv");
        if (row.list) test::write_text(dir / "image-digests.tsv", *row.list);
        // Each row must fail before any pull, because a pull would throw from ThrowingEngine
        // instead of returning this error.
        auto packed = pack_release_images(dir.path(), "linux/amd64", engine, nullptr, runtime());
        ASSERT_FALSE(packed);
        EXPECT_EQ(packed.error(), row.error);
    }
}

// With PATH pointing at an empty folder, the docker binary cannot be found, so the check fails
// with the spawn error.
TEST(CheckDockerTask, GivesTheEnginesVerdictAndLetsGoOfIt) {
    auto engine = std::make_shared<images::DockerCli>();
    test::TempDir empty_path;
    test::ScopedEnv path("PATH", empty_path.path().string());
    // The weak_ptr takes no ownership. After engine.reset(), expired() is true only if
    // check_docker_task kept no copy of the engine.
    std::weak_ptr<const images::DockerEngine> watch = engine;
    auto verdict = check_docker_task(engine);
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error(),
              "Docker is required to build a Full Release bundle (images are pulled and saved into images.tar) but is "
              "not available: could not run `docker version --format {{.Server.Version}}`: No such file or "
              "directory (os error 2)");
    engine.reset();
    EXPECT_TRUE(watch.expired());
}

// --- builds against the release server ------------------------------------------------

class FullBuildWithServer : public ::testing::Test {
protected:
    // gtest builds a new fixture for each test, so every test gets a fresh server with an empty
    // request log, an empty event log and its own work folder.
    test::ReleaseServer server;
    EventLog log;
    TempDir work{"bd-fb"};
};

// Docker is checked first. The test asserts that the server saw no request, no progress event was
// sent and the staging folder was never created.
TEST_F(FullBuildWithServer, WithoutDockerFailsBeforeAnythingIsDownloadedOrWritten) {
    PublishedRelease release(server, "1.0.0", {{"docker-compose.yml", "services: {}\n"}, {"image-digests.tsv", "a:1\n"}});
    TempDir empty_path;
    test::ScopedEnv path("PATH", empty_path.path().string());
    const auto staging = work / "staging";

    auto result = build("1.0.0", staging, {"all"}, std::nullopt, log.sink(), std::make_shared<images::DockerCli>());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "Docker is required to build a Full Release bundle (images are pulled and saved into images.tar) but is "
              "not available: could not run `docker version --format {{.Server.Version}}`: No such file or "
              "directory (os error 2)");
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(log.events().empty());
    EXPECT_FALSE(std::filesystem::exists(staging));
}

// Both builds share one staging folder. The first one fails at the check and writes nothing, so
// the files checked afterwards come only from the second build.
TEST_F(FullBuildWithServer, ATaskThatCannotBeJoinedEndsTheBuildWithItsStep) {
    PublishedRelease release(server, "1.0.0",
                             {{"docker-compose.yml", "services:\n  app:\n    image: team/app:1\n"},
                              {"image-digests.tsv", "team/app:1\n"}});
    const auto staging = work / "staging";

    // The exception from check_available surfaces as "task failed" under the step name, and the
    // download has not started yet.
    auto checked = build("1.0.0", staging, {"all"}, std::nullopt, log.sink(), std::make_shared<ThrowingEngine>(true));
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), "Docker availability check failed: task failed: engine exploded");
    EXPECT_TRUE(server.requests().empty());

    // Here the check passes, so the bundle is downloaded once and bundle-profiles is written
    // before packing fails. The manifest is never written.
    auto packed = build("1.0.0", staging, {"all"}, std::nullopt, log.sink(), std::make_shared<ThrowingEngine>(false));
    ASSERT_FALSE(packed);
    EXPECT_EQ(packed.error(), "Image packing task failed: task failed: pull exploded");
    EXPECT_EQ(server.requests_for("/releases/1.0.0/orvane-bundle-1.0.0.tar.gz").size(), 1u);
    EXPECT_EQ(test::read_text(staging / "bundle-profiles"), "all");
    EXPECT_FALSE(std::filesystem::exists(staging / "bundle-manifest.json"));
}

// The stand-in answers every inspect with one registry digest and saves an archive that
// names what it was asked to save, so the builds below run to the end and its log shows
// every argument vector docker was given.
class FullBuildWithStandin : public FullBuildWithServer {
protected:
    // The inspect rule answers with one repo digest, "team/app@" plus the fixture's digest. The
    // save rule makes an archive from the save's own arguments.
    void SetUp() override {
        standin.set_rules({nlohmann::json{{"command", "image inspect"}, {"stdout", R"(["team/app@)" + digest + R"("])"}},
                           nlohmann::json{{"command", "save"}, {"archive", {{"manifest_from_args", true}}}}});
    }

    // The runs of `command`; the save's platform question ("save ... --help") counts
    // apart, as "save --help".
    std::vector<Names> docker_calls(const std::string& command) const {
        // Empty argument vectors are skipped because they have no command word.
        std::vector<Names> out;
        for (const auto& call : standin.calls()) {
            if (call.empty()) continue;
            // For example, {"save","-o","x","--help"} is counted under "save --help", while
            // {"save","-o","x","team/app:1"} is counted under "save".
            const bool question = call.front() == "save" && call.back() == "--help";
            if ((question ? "save --help" : call.front()) == command) out.push_back(call);
        }
        return out;
    }

    // "sha256:" followed by 64 'a' characters has the shape of a registry digest.
    const std::string digest = "sha256:" + std::string(64, 'a');
    test::ActiveDockerStandin active_standin;
    // The reference binds to a member of active_standin, which is declared just above it and so is
    // constructed first. Moving this line above that member would bind to an object not yet built.
    test::DockerStandin& standin = active_standin.standin;
    // app has no profile, so it is always selected. tools belongs to profile tools and seaweedfs
    // to profile storage.
    const std::string compose =
        "services:\n"
        "  app:\n    image: team/app:1\n"
        "  tools:\n    image: team/tools:1\n    profiles: [tools]\n"
        "  seaweedfs:\n    image: team/seaweedfs:1\n    profiles: [storage]\n";
};

TEST_F(FullBuildWithStandin, PassesThePlatformFromTheEnvironmentToEveryPullAndTheSave) {
    struct Row {
        const char* name;
        std::optional<std::string> variable;
        Names platform_args;
    };
    // Unset gives the default linux/amd64, empty gives no platform arguments at all, and "
    // linux/arm64 " is trimmed.
    const Row rows[] = {
        {"unset", std::nullopt, {"--platform", "linux/amd64"}},
        {"empty", "", {}},
        {"set", " linux/arm64 ", {"--platform", "linux/arm64"}},
    };
    PublishedRelease release(server, "1.0.0",
                             {{"docker-compose.yml", compose}, {"image-digests.tsv", "team/app:1\nteam/tools:1\n"}});
    // n gives each row its own staging folder, so no row builds into the output of an earlier one.
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::ScopedEnv platform("OV_IMAGE_PLATFORM", row.variable);
        const auto staging = work / fmt::format("staging-{}", n++);
        // The standin's call log grows across the rows of this test, so the counts are taken
        // before each build and compared as differences.
        const size_t pulls_before = docker_calls("pull").size();
        const size_t saves_before = docker_calls("save").size();
        const size_t checks_before = docker_calls("version").size();
        const size_t questions_before = docker_calls("save --help").size();

        auto result = build("1.0.0", staging, {"all"}, std::nullopt, nullptr, std::make_shared<images::DockerCli>());
        ASSERT_TRUE(result) << result.error();

        auto pulls = docker_calls("pull");
        auto saves = docker_calls("save");
        // Two pulls are expected because the list names only team/app:1 and team/tools:1. "all"
        // also selects seaweedfs, but the list has no line for it.
        ASSERT_EQ(pulls.size() - pulls_before, 2u);
        ASSERT_EQ(saves.size() - saves_before, 1u);
        // Checked once, before the download; packing does not ask again.
        EXPECT_EQ(docker_calls("version").size() - checks_before, 1u);
        // The stand-in's save takes a platform, so the one save carries it.
        EXPECT_EQ(docker_calls("save --help").size() - questions_before, row.platform_args.empty() ? 0u : 1u);
        // The two pulls run side by side, so either may start first.
        std::set<Names> pulled(pulls.begin() + static_cast<std::ptrdiff_t>(pulls_before), pulls.end());
        // The expected pull is "pull --quiet", then the platform arguments, then the reference.
        // For the unset row that is pull --quiet --platform linux/amd64 team/app:1.
        std::set<Names> expected;
        for (const char* ref : {"team/app:1", "team/tools:1"}) {
            Names pull{"pull", "--quiet"};
            pull.insert(pull.end(), row.platform_args.begin(), row.platform_args.end());
            pull.push_back(ref);
            expected.insert(pull);
        }
        EXPECT_EQ(pulled, expected);
        // The save writes to images.tar in the staging folder, followed by the platform arguments
        // and the references in list order.
        Names save{"save", "-o", (staging / "images.tar").string()};
        save.insert(save.end(), row.platform_args.begin(), row.platform_args.end());
        save.insert(save.end(), {"team/app:1", "team/tools:1"});
        // back() is the save of the current row, since earlier rows' saves precede it in the log.
        EXPECT_EQ(saves.back(), save);
    }
}

TEST_F(FullBuildWithStandin, RecordsStorageOnlyForTheStorageProfileItselfAndWarnsOfUndefinedProfiles) {
    // Undefined names are reported in one warning with this prefix, joined by ", ", as in the
    // "bogus, zeta" row.
    const std::string undefined = "Requested profiles not defined by 1.0.0 were ignored: ";
    struct Row {
        const char* name;
        Names requested;
        Names profiles;
        const char* spec;
        const char* storage;
        Names warnings;
    };
    // Storage is "enabled" only when the storage profile itself is selected, by name or through
    // "all". "storage-extra" shares the prefix but is undefined and gives "disabled". The expected
    // profiles list undefined names with the defined ones in sorted order. "base" plus a blank
    // name gives no profiles and the spec "none".
    const Row rows[] = {
        {"storage selected", {"storage"}, {"storage"}, "storage", "enabled", {}},
        {"a name that only begins with storage", {"storage-extra"}, {"storage-extra"}, "storage-extra", "disabled",
         {undefined + "storage-extra"}},
        {"all", {"all"}, {"storage", "tools"}, "all", "enabled", {}},
        {"all and names the release lacks", {"all", "bogus", "zeta"}, {"bogus", "storage", "tools", "zeta"}, "all",
         "enabled", {undefined + "bogus, zeta"}},
        {"nothing but the base services", {"base", " "}, {}, "none", "disabled", {}},
    };
    PublishedRelease release(server, "1.0.0",
                             {{"docker-compose.yml", compose},
                              {"image-digests.tsv", "team/app:1\nteam/tools:1\nteam/seaweedfs:1\n"}});
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto staging = work / fmt::format("staging-{}", n++);
        auto result = build("1.0.0", staging, row.requested, std::nullopt, nullptr, std::make_shared<images::DockerCli>());
        ASSERT_TRUE(result) << result.error();
        auto manifest = read_manifest(staging);
        EXPECT_EQ(manifest.profiles, row.profiles);
        EXPECT_EQ(manifest.profiles_spec, row.spec);
        EXPECT_EQ(manifest.storage, row.storage);
        EXPECT_EQ(result->manifest, manifest);
        // The summary is rebuilt from the written manifest and only its warnings are replaced from
        // the row, so the build's summary must match it field for field.
        BuildSummary summary = full_build_summary(manifest, false);
        summary.warnings = row.warnings;
        EXPECT_EQ(result->summary, summary);
    }
}

TEST_F(FullBuildWithStandin, RecordsTheVersionTheDistTagNamed) {
    // The dist-tag file maps "stable@rc" to "2.4.0-rc2". The release is published only under the
    // resolved version, so the download succeeds only if the tag is resolved.
    server.put("/dist-tags/stable@rc.json", R"({"version": "2.4.0-rc2"})");
    PublishedRelease release(server, "2.4.0-rc2",
                             {{"docker-compose.yml", compose}, {"image-digests.tsv", "team/app:1\n"}});
    const auto staging = work / "staging";
    // The tag is given with surrounding blanks, which must be trimmed before it is looked up.
    auto result = build(" stable@rc ", staging, {}, std::nullopt, nullptr, std::make_shared<images::DockerCli>());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(read_manifest(staging).version, "2.4.0-rc2");
}

// With no profiles requested, only app is selected. The list names only team/tools:1, which
// filtering drops, keeping only the comment line.
TEST_F(FullBuildWithStandin, AnEmptyFilteredListFailsWithoutAManifest) {
    PublishedRelease release(server, "1.0.0",
                             {{"docker-compose.yml", compose}, {"image-digests.tsv", "team/tools:1\n# nothing else\n"}});
    const auto staging = work / "staging";
    auto result = build("1.0.0", staging, {}, std::nullopt, log.sink(), std::make_shared<images::DockerCli>());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "Cannot pack images: image-digests.tsv lists no images for the selected profiles. A Full Release bundle "
              "must contain its images.");
    // The filtered list is still written to staging, "# nothing else\n", even though packing then
    // refuses it.
    EXPECT_EQ(test::read_text(staging / "image-digests.tsv"), "# nothing else\n");
    EXPECT_FALSE(std::filesystem::exists(staging / "bundle-manifest.json"));
    EXPECT_TRUE(docker_calls("pull").empty());
    // The last progress stage is filtering, so the failure comes before any pull stage begins.
    EXPECT_EQ(log.stages().back(), "filtering");
}

TEST_F(FullBuildWithStandin, ABlankProxyGivesNoNote) {
    PublishedRelease release(server, "1.0.0", {{"docker-compose.yml", compose}, {"image-digests.tsv", "team/app:1\n"}});
    // A proxy made only of spaces and a tab is treated as no proxy, so the proxy note must not
    // appear.
    auto result = build("1.0.0", work / "staging", {}, " \t ", log.sink(), std::make_shared<images::DockerCli>());
    ASSERT_TRUE(result) << result.error();
    for (const auto& event : log.events()) EXPECT_NE(event.message, kProxyNote);
}

// --- the real engine and registry -----------------------------------------------------

class FullBuildWithRealEngine : public FullBuildWithServer {
protected:
    // Each image is seeded into the rig's registry under a unique repository, giving it a real
    // reference and digest.
    void SetUp() override {
        core = rig.seed_image(rig.unique_repository("core"), "1", "core service");
        worker = rig.seed_image(rig.unique_repository("worker"), "2", "worker service");
        analytics = rig.seed_image(rig.unique_repository("analytics"), "1", "analytics service");
        seaweedfs = rig.seed_image(rig.unique_repository("seaweedfs"), "3", "storage service");
        // analytics gets its profile through the &analytics anchor and the << merge key, so
        // filtering must resolve merged keys. worker has no profile and always stays.
        compose = fmt::format(
            "x-analytics: &analytics\n"
            "  profiles: [analytics]\n"
            "services:\n"
            "  core:\n    image: {}\n"
            "  worker:\n    image: {}\n    environment: [A=1]\n"
            "  analytics:\n    <<: *analytics\n    image: {}\n"
            "  seaweedfs:\n    image: {}\n    profiles: [storage]\n",
            core.ref, worker.ref, analytics.ref, seaweedfs.ref);
        // Pinned lines, one written with its digest in the reference; CRLF ends and a
        // comment, which the filtering keeps and rewrites with a plain line feed.
        digests = fmt::format("# images of the release\r\n{}\t{}\r\n{}\t@{}\r\n{}@{}\r\n{}\t{}\r\n", core.ref,
                              core.digest, worker.ref, worker.digest, analytics.ref, analytics.digest,
                              seaweedfs.ref, seaweedfs.digest);
    }

    // The repository is the reference up to its last ':', so a reference such as "reg:5000/core:1"
    // gives "reg:5000/core". digest_in_ref matches the list line written as ref@digest, which the
    // manifest keeps as the image's reference.
    images::ManifestImage manifest_image(const test::SeededImage& image, bool digest_in_ref = false) const {
        const std::string repository = image.ref.substr(0, image.ref.rfind(':'));
        return {digest_in_ref ? image.ref + "@" + image.digest : image.ref, image.digest,
                {repository + "@" + image.digest}};
    }

    // The rig is shared by all tests. activate() returns a guard that keeps the rig's environment
    // in force for the fixture's lifetime.
    test::DockerRig& rig = test::DockerRig::shared();
    test::EnvGuard env = rig.activate();
    test::SeededImage core, worker, analytics, seaweedfs;
    std::string compose, digests;
};

TEST_F(FullBuildWithRealEngine, PacksExactlyTheSelectedServicesImages) {
    PublishedRelease release(server, "3.1.0", {{"docker-compose.yml", compose}, {"image-digests.tsv", digests}});
    const auto staging = work / "all";

    // "all" selects all four services.
    auto result = build("3.1.0", staging, {"all"}, std::nullopt, log.sink(), std::make_shared<images::DockerCli>());
    ASSERT_TRUE(result) << result.error();

    // The archive's tags must match the four references exactly, with nothing extra.
    EXPECT_EQ(archive_tags(staging / "images.tar"),
              (std::set<std::string>{core.ref, worker.ref, analytics.ref, seaweedfs.ref}));
    EXPECT_EQ(test::read_text(staging / "bundle-profiles"), "all");
    // The comment line is kept, and every CRLF ending becomes a plain line feed.
    EXPECT_EQ(test::read_text(staging / "image-digests.tsv"),
              fmt::format("# images of the release\n{}\t{}\n{}\t@{}\n{}@{}\n{}\t{}\n", core.ref, core.digest,
                          worker.ref, worker.digest, analytics.ref, analytics.digest, seaweedfs.ref,
                          seaweedfs.digest));
    bundle::BundleManifest expected{
        .version = "3.1.0",
        .kind = "full",
        .profiles = {"analytics", "storage"},
        .profiles_spec = "all",
        .storage = "enabled",
        .images = {manifest_image(core), manifest_image(worker), manifest_image(analytics, true),
                   manifest_image(seaweedfs)},
        .builder = {"ov-baydock", "0.1.8"},
    };
    // The manifest lists the defined profiles analytics and storage, marks storage enabled, and
    // lists the images in list order, with analytics carrying its digest in its reference.
    EXPECT_EQ(read_manifest(staging), expected);
    EXPECT_EQ(result->manifest, expected) << "the build answers with the manifest it wrote";

    // The folder is fit to ship: its checksum file verifies with the standard tool.
    ASSERT_TRUE(bundle::refresh_sha256sums(staging));
    // The staging path is passed as $0 instead of being spliced into the script, so its characters
    // need no quoting.
    auto check = common::run_process({.argv = {"sh", "-c", "cd \"$0\" && sha256sum -c --quiet SHA256SUMS", staging.string()}});
    ASSERT_TRUE(check);
    EXPECT_TRUE(check->status.success()) << check->stdout_bytes << check->stderr_bytes;
}

TEST_F(FullBuildWithRealEngine, LeavesOutTheImagesOfProfilesNotSelected) {
    test::TinyProxy proxy;
    PublishedRelease release(server, "3.1.0", {{"docker-compose.yml", compose}, {"image-digests.tsv", digests}});
    const auto staging = work / "analytics";

    // Only the download is routed through the proxy given here.
    auto result = build("3.1.0", staging, {"analytics"}, proxy.url(), log.sink(), std::make_shared<images::DockerCli>());
    ASSERT_TRUE(result) << result.error();

    // seaweedfs belongs to storage, which is not selected, so its image and its list line are both
    // left out.
    EXPECT_EQ(archive_tags(staging / "images.tar"), (std::set<std::string>{core.ref, worker.ref, analytics.ref}));
    EXPECT_EQ(test::read_text(staging / "bundle-profiles"), "analytics");
    EXPECT_EQ(test::read_text(staging / "image-digests.tsv"),
              fmt::format("# images of the release\n{}\t{}\n{}\t@{}\n{}@{}\n", core.ref, core.digest, worker.ref,
                          worker.digest, analytics.ref, analytics.digest));
    auto manifest = read_manifest(staging);
    EXPECT_EQ(manifest.profiles, Names{"analytics"});
    EXPECT_EQ(manifest.profiles_spec, "analytics");
    EXPECT_EQ(manifest.storage, "disabled");
    EXPECT_EQ(manifest.images,
              (std::vector<images::ManifestImage>{manifest_image(core), manifest_image(worker),
                                                  manifest_image(analytics, true)}));

    // The download went through the proxy; the note about it sits between the
    // filtering and the packing's first pull.
    EXPECT_TRUE(proxy.saw_request("/releases/3.1.0/orvane-bundle-3.1.0.tar.gz"));
    // The stages must come in exactly this order, with none repeated or skipped.
    EXPECT_EQ(log.stages(), (Names{"downloading", "extracting", "checking_legacy", "filtering", "pulling_images",
                                   "saving_images", "verifying_images", "images_packed", "completed"}));
    auto events = log.events();
    auto filtering = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.status == "filtering"; });
    ASSERT_NE(filtering, events.end());
    // At least three events are needed from filtering onward, so that the note at +1 and the first
    // pull at +2 can both be read.
    ASSERT_GE(events.end() - filtering, 3);
    const auto& note = *(filtering + 1);
    EXPECT_EQ(note.message, kProxyNote);
    EXPECT_EQ(note.percentage, 0.0);
    // "1/3" counts the three selected images, and core is pulled first because its line comes
    // first in the list.
    EXPECT_EQ((filtering + 2)->message, "Pulling image 1/3: " + core.ref);

    const uint64_t size = release.archive_bytes();
    // Both the filtering event and the completed event report the whole archive as downloaded,
    // with 100 percent, no speed and no time remaining.
    for (const auto* stage : {&*filtering, &events.back()}) {
        SCOPED_TRACE(stage->status);
        EXPECT_EQ(stage->percentage, 100.0);
        EXPECT_EQ(stage->bytes_downloaded, size);
        EXPECT_EQ(stage->total_bytes, size);
        EXPECT_EQ(stage->speed_mb, 0.0);
        EXPECT_EQ(stage->eta_secs, 0u);
    }
    EXPECT_EQ(filtering->message, "Filtering compose profiles...");
    EXPECT_EQ(events.back().status, "completed");
    EXPECT_EQ(events.back().message, "Bundle downloaded, filtered, and all images packed into images.tar.");
    // The proxy note is sent with no download figures, unlike the stage events on either side of
    // it.
    EXPECT_EQ(note.bytes_downloaded + note.total_bytes + note.eta_secs, 0u);
}

}  // namespace
}  // namespace baydock::pipeline
