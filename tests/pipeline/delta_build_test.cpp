// The patch-bundle build end to end: inventories written by the test, a real release
// server serving a real bundle archive, the real docker engine and registry of the rig,
// a real forward proxy; in-process engines only where docker must not or cannot answer.
#include "pipeline/delta_build.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "bundle/manifest.hpp"
#include "common/process.hpp"
#include "support/archive_maker.hpp"
#include "support/docker_rig.hpp"
#include "support/event_log.hpp"
#include "support/printers.hpp"
#include "support/proxy.hpp"
#include "support/release_server.hpp"
#include "support/test_support.hpp"

namespace baydock::pipeline {

namespace {

namespace fs = std::filesystem;
using test::archive_tags;
using test::EventLog;
using test::runtime;
using test::TempDir;
using Json = nlohmann::json;
using Names = std::vector<std::string>;

// Drives run_delta_build end to end and checks the summary it returns, the tags in the packed
// images.tar, the written bundle manifest and the ordered stage events. The suite publishes three
// releases on one ReleaseServer, seeding their images in the shared docker rig. 3.0.0 and
// 3.0.1-rc1 share a compose file and digest list, the dist tag stable@rc names 3.0.1-rc1, and
// 3.0.2 lists no image. Each test writes its own inventory file, and run() reads it the way the
// front ends do before spawning the build on the runtime. BrokenEngine replaces docker where a
// call must fail, throw or prove that docker was never reached; kProxyNote is the text expected on
// the pulling_images event when a proxy is set.
const char* const kProxyNote =
    "Note: image pulls are made by the Docker daemon and do not use the app proxy; configure the proxy in Docker.";

// An engine that fails (or throws) before docker is ever reached.
class BrokenEngine final : public images::DockerEngine {
public:
    // throws selects how check_available fails: true throws, so the build task itself dies; false
    // returns the error text that TakesTheFullBuildPathForAnAbsentInventoryToo expects.
    explicit BrokenEngine(bool throws) : throws_(throws) {}
    Result<void> check_available() const override {
        if (throws_) throw std::runtime_error("the engine blew up");
        return fail("Docker is required but the test engine is unavailable");
    }
    // The remaining calls fail with their own names. The config-only test passes with this engine,
    // which shows that such a build calls none of them, check_available included.
    Result<void> pull(const std::string&, const std::optional<std::string>&) const override { return fail("pull"); }
    Result<std::vector<std::string>> repo_digests(const std::string&) const override { return fail("inspect"); }
    Result<void> tag(const std::string&, const std::string&) const override { return fail("tag"); }
    Result<void> save(const fs::path&, const std::vector<std::string>&,
                      const std::optional<std::string>&) const override {
        return fail("save");
    }

private:
    bool throws_;
};

// Parses bundle-manifest.json from the staging directory and throws on a parse error, so a bad
// manifest fails the test instead of yielding a default value.
bundle::BundleManifest read_manifest(const fs::path& staging) {
    auto manifest = bundle::parse_bundle_manifest(test::read_text(staging / "bundle-manifest.json"));
    if (!manifest) throw std::runtime_error(manifest.error());
    return *manifest;
}

// Per-run choices passed into BuildRequest and BuildContext; the default engine is a real
// DockerCli, which talks to the rig's docker that the fixture activates.
struct RunOptions {
    Names profiles;
    std::optional<std::string> proxy;
    images::SharedDockerEngine engine = std::make_shared<images::DockerCli>();
};

// Three images in the registry; the release pins two of them and lists the storage
// service's unpinned. One server and one set of releases for the whole program.
class DeltaBuild : public ::testing::Test {
public:
    // Runs once per suite. Repositories get unique names from the rig, so the seeded images cannot
    // collide with those of other suites.
    static void SetUpTestSuite() {
        auto& rig = test::DockerRig::shared();
        server_ = std::make_unique<test::ReleaseServer>();
        app_ = rig.seed_image(rig.unique_repository("app"), "1", "app service");
        worker_ = rig.seed_image(rig.unique_repository("worker"), "1", "analytics worker");
        store_ = rig.seed_image(rig.unique_repository("seaweedfs"), "3", "storage service");
        // app runs in every bundle, worker only under analytics and seaweedfs only under storage.
        // This gives the delta tests one image per kind of profile rule.
        const std::string compose = fmt::format(
            "services:\n"
            "  app:\n    image: {}\n"
            "  worker:\n    image: {}\n    profiles: [analytics]\n"
            "  seaweedfs:\n    image: {}\n    profiles: [storage]\n",
            app_.ref, worker_.ref, store_.ref);
        // Tab-separated ref and digest for app and worker; the storage image's line has only a
        // ref, so it stays unpinned and can be held only by reference.
        const std::string digests =
            fmt::format("{}\t{}\n{}\t{}\n{}\n", app_.ref, app_.digest, worker_.ref, worker_.digest, store_.ref);
        publish("3.0.0", compose, digests);
        publish("3.0.1-rc1", compose, digests);
        // A dist tag resolves to a concrete version;
        // BuildsAConfigOnlyBundleForTheReleaseADistTagNames expects stable@rc to produce a
        // 3.0.1-rc1 manifest.
        server_->put("/dist-tags/stable@rc.json", R"({"channel": "stable", "version": "3.0.1-rc1"})");
        // The digest list holds only a comment line, so planning for 3.0.2 finds no image and
        // fails with the "lists no images" error.
        publish("3.0.2", compose, "# nothing listed\n");
    }
    static void TearDownTestSuite() { server_.reset(); }

    // Packs the compose file and digest list into a bundle archive, serves it at the release path
    // and records its byte size, which later checks compare with the byte figures in the events.
    static void publish(const std::string& version, const std::string& compose, const std::string& digests) {
        const std::string bytes = test::archive_bytes(
            {test::file_entry("docker-compose.yml", compose), test::file_entry("image-digests.tsv", digests)});
        server_->put(fmt::format("/releases/{}/orvane-bundle-{}.tar.gz", version, version), bytes);
        archive_sizes_[version] = bytes.size();
    }

    // Writes the document to a fresh numbered file under work. The counter gives every call its
    // own path, even for several inventories written in one test.
    fs::path inventory(const Json& document) {
        auto path = work / fmt::format("inventory-{}.json", ++inventories_);
        test::write_text(path, document.dump(2));
        return path;
    }
    // Builds an inventory document of the accepted kind; the profile lists and preferences default
    // to empty, so callers pass only what a row varies.
    static Json inventory_of(const std::string& version, Json images, Json compose_profiles = Json::array(),
                             Json effective_profiles = Json::array(), Json preferences = Json::object()) {
        return {{"schema_version", 1},
                {"kind", "ov-offline-inventory"},
                {"generated_at", "2026-03-01T10:00:00Z"},
                {"version", version},
                {"compose_profiles", compose_profiles},
                {"effective_profiles", effective_profiles},
                {"preferences", preferences},
                {"images", images}};
    }

    // Runs the build the way the front ends do: the inventory read first, then the build
    // on a worker thread of the runtime.
    Result<BuildSummary> run(const std::string& version, const fs::path& staging,
                             const std::optional<std::string>& inventory_path, EventLog& into,
                             const RunOptions& options = {}) {
        // The inventory is read before any build starts. A bad path therefore returns here with no
        // request sent, no event logged and no staging directory created, which
        // RefusesAnUnusableInventoryBeforeDownloadingAnything checks.
        auto inventory = read_delta_inventory(inventory_path);
        if (!inventory) return fail(inventory.error().text);
        const BuildContext context{runtime(), into.sink(), options.engine};
        BuildRequest request{.version = version,
                             .staging_dir = staging,
                             .profiles = options.profiles,
                             .proxy = options.proxy,
                             .inventory = std::move(*inventory)};
        // The build runs on a runtime worker. join() yields the task's own outcome, which wraps
        // the build's Result, and the two checks below flatten both layers into one error text.
        auto joined = runtime().spawn([&] { return run_delta_build(context, std::move(request)); }).join();
        if (!joined) return fail("the build task itself failed: " + joined.error());
        if (!*joined) return fail(std::move(joined->error().text));
        return std::move((*joined)->summary);
    }
    // Number of requests the server has answered so far; tests compare it before and after a run
    // to show that nothing was downloaded.
    size_t requests() const { return server_->requests().size(); }

    static inline std::unique_ptr<test::ReleaseServer> server_;
    static inline test::SeededImage app_, worker_, store_;
    static inline std::map<std::string, uint64_t> archive_sizes_;  // by version

    // The six proxy variables are held with no value for each test, so only RunOptions::proxy can
    // route the download through a proxy.
    test::ScopedEnv proxies_[6] = {{"http_proxy", std::nullopt},  {"HTTP_PROXY", std::nullopt},
                                   {"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
                                   {"all_proxy", std::nullopt},   {"ALL_PROXY", std::nullopt}};
    // Points the build at this suite's server. This member initialiser runs per test, after
    // SetUpTestSuite has created server_.
    test::ScopedEnv base_url_{"OV_RELEASE_BASE_URL", server_->base_url()};
    // Activates the rig's docker for the test's lifetime, so a DockerCli engine reaches the rig's
    // engine and registry.
    test::EnvGuard docker_ = test::DockerRig::shared().activate();
    TempDir work{"bd-db"};
    int inventories_ = 0;
};

// Row 1: app held by digest in repo_digests under another name, the unpinned storage image held by
// reference (its id counts for nothing), worker missing, so 1 of 3 images is packed as a delta.
// Row 2: app held on a wrong digest, and storage opted out, so only app and worker are required.
// Both are missing, which makes the bundle full. In row 2, legacy is unknown to the release and
// gives the warning, and " 2.8.5 " is recorded trimmed.
TEST_F(DeltaBuild, PacksExactlyTheImagesTheApplianceLacks) {
    struct Row {
        const char* name;
        Json inventory;
        std::string inventory_version;  // as the manifest records it
        std::set<std::string> packed;
        BuildSummary summary;
    };
    const std::vector<Row> rows = {
        {"the app held by digest and the storage service by reference, the worker missing",
         inventory_of("2.9.0",
                      {{{"ref", "mirror/app-old:0"}, {"repo_digests", {"mirror/app-old@" + app_.digest}}},
                       {{"ref", store_.ref}, {"id", "sha256:0123"}}},
                      {"analytics"}, {"reports"}),
         "2.9.0",
         {worker_.ref},
         {.kind = bundle::BundleKind::delta,
          .images_total = 3,
          .images_packed = 1,
          .profiles = {"analytics", "storage"},
          .storage = bundle::StorageState::enabled,
          .message = "Delta bundle: 1 of 3 required images packed into images.tar (2 already on the appliance).",
          .warnings = {}}},
        // The app's reference and tag are held, but on another digest than the release
        // pins; the storage service's image leaves with its profile.
        {"nothing held, profiles from effective_profiles, storage opted out",
         inventory_of(" 2.8.5 ", {{{"ref", app_.ref + "@sha256:" + std::string(64, '9')}}}, Json::array(),
                      {"analytics", "legacy"}, {{"storage", false}}),
         "2.8.5",
         {app_.ref, worker_.ref},
         {.kind = bundle::BundleKind::full,
          .images_total = 2,
          .images_packed = 2,
          .profiles = {"analytics"},
          .storage = bundle::StorageState::disabled,
          .message = "Full bundle: 2 of 2 required images packed into images.tar (0 already on the appliance).",
          .warnings = {"Inventory profiles not defined by 3.0.0 were ignored: legacy"}}},
    };
    // Each row gets its own staging directory named after the row, so files left by one row cannot
    // affect the next.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EventLog log;
        const auto staging = work / row.name;
        fs::create_directories(staging);
        // A stale images.tar.gz from an earlier build must be removed, or it would sit next to the
        // fresh images.tar in the bundle.
        test::write_text(staging / "images.tar.gz", "stale");

        auto summary = run("3.0.0", staging, inventory(row.inventory).string(), log);
        ASSERT_TRUE(summary) << summary.error();
        EXPECT_EQ(*summary, row.summary);
        EXPECT_EQ(archive_tags(staging / "images.tar"), row.packed);
        EXPECT_FALSE(fs::exists(staging / "images.tar.gz"));

        const auto manifest = read_manifest(staging);
        EXPECT_EQ(manifest.version, "3.0.0");
        EXPECT_EQ(manifest.kind, bundle::to_text(row.summary.kind));
        EXPECT_EQ(manifest.inventory_version, row.inventory_version);
        EXPECT_EQ(manifest.images.size(), row.packed.size());

        // Every stage of a packing delta, in order; resolving_delta comes after the legacy check
        // and before any pull.
        EXPECT_EQ(log.stages(), (Names{"downloading", "extracting", "checking_legacy", "resolving_delta",
                                       "pulling_images", "saving_images", "verifying_images", "images_packed",
                                       "completed"}));
        // resolving_delta repeats the finished download's figures: 100 percent, with both byte
        // counts equal to the served archive's size.
        const auto resolving = log.first("resolving_delta");
        EXPECT_EQ(resolving.message,
                  fmt::format("Comparing release 3.0.0 against the appliance inventory (running {})...",
                              row.inventory_version));
        EXPECT_EQ(resolving.percentage, 100.0);
        EXPECT_EQ(resolving.bytes_downloaded, archive_sizes_.at("3.0.0"));
        EXPECT_EQ(resolving.total_bytes, archive_sizes_.at("3.0.0"));
        const auto completed = log.events().back();
        EXPECT_EQ(completed.status, "completed");
        EXPECT_EQ(completed.message, row.summary.message);
        EXPECT_EQ(completed.percentage, 100.0);
        // Both counts are unsigned, so a zero sum means each of them is zero on the completed
        // event.
        EXPECT_EQ(completed.bytes_downloaded + completed.total_bytes, 0u);
    }
}

// Every required image is held, so no image is pulled and the bundle is config-only. Row 1
// downloads through a real proxy, which adds a pulling_images note after resolving_delta. Row 2
// passes a proxy of only blanks, which counts as none and gives no note.
TEST_F(DeltaBuild, BuildsAConfigOnlyBundleForTheReleaseADistTagNames) {
    struct Row {
        const char* name;
        bool real_proxy;
        std::optional<std::string> proxy;  // without the real proxy
        Names stages;
    };
    const std::vector<Row> rows = {
        {"through a proxy: the note comes after resolving_delta", true, std::nullopt,
         {"downloading", "extracting", "checking_legacy", "resolving_delta", "pulling_images", "config_only",
          "completed"}},
        {"a blank proxy gives no note", false, " \t ",
         {"downloading", "extracting", "checking_legacy", "resolving_delta", "config_only", "completed"}},
    };
    // Held by digest (in a ref, in repo_digests) and, for the unpinned one, by a
    // reference written with the registry's digest appended.
    const Json held = {{{"ref", app_.ref + "@" + app_.digest}},
                       {{"ref", "elsewhere/worker:7"}, {"repo_digests", {"elsewhere/worker@" + worker_.digest}}},
                       {{"ref", store_.ref + "@" + store_.digest}}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EventLog log;
        std::unique_ptr<test::TinyProxy> proxy;
        // The proxy is started only for the row that uses it, and it is stopped when the pointer
        // goes out of scope at the end of the row.
        if (row.real_proxy) proxy = std::make_unique<test::TinyProxy>();
        const auto staging = work / row.name;
        fs::create_directories(staging);
        // A stale images.tar must disappear, since a config-only bundle ships no image archive.
        test::write_text(staging / "images.tar", "stale");

        // The inventory version is only blanks, so the manifest leaves it out and the resolving
        // message says "unknown version". Storage is opted in explicitly and is selected.
        auto summary = run("stable@rc", staging,
                           inventory(inventory_of("  ", held, {"analytics"}, Json::array(), {{"storage", true}})).string(), log,
                           {.proxy = proxy ? std::optional(proxy->url()) : row.proxy,
                            .engine = std::make_shared<BrokenEngine>(false)});
        ASSERT_TRUE(summary) << summary.error();
        EXPECT_EQ(*summary, (BuildSummary{.kind = bundle::BundleKind::config_only,
                                          .images_total = 3,
                                          .images_packed = 0,
                                          .profiles = {"analytics", "storage"},
                                          .storage = bundle::StorageState::enabled,
                                          .message = "Config-only bundle: the appliance already holds all 3 required "
                                                     "images, so no images.tar is included.",
                                          .warnings = {}}));
        EXPECT_FALSE(fs::exists(staging / "images.tar"));
        const auto manifest = read_manifest(staging);
        EXPECT_EQ(manifest.version, "3.0.1-rc1");
        EXPECT_EQ(manifest.kind, "config-only");
        EXPECT_TRUE(manifest.images.empty());
        EXPECT_EQ(manifest.inventory_version, std::nullopt);

        EXPECT_EQ(log.stages(), row.stages);
        EXPECT_EQ(log.first("resolving_delta").message,
                  "Comparing release 3.0.1-rc1 against the appliance inventory (running unknown version)...");
        // The proxy saw the bundle's path, so the download went through it; the note it causes is
        // logged at 0 percent with no byte figures.
        if (proxy) {
            EXPECT_TRUE(proxy->saw_request("/releases/3.0.1-rc1/orvane-bundle-3.0.1-rc1.tar.gz"));
            const auto note = log.first("pulling_images");
            EXPECT_EQ(note.message, kProxyNote);
            EXPECT_EQ(note.percentage, 0.0);
            EXPECT_EQ(note.bytes_downloaded + note.total_bytes, 0u);
        }
        EXPECT_EQ(log.events().back().message, summary->message);
    }
}

// A blank inventory path counts as no inventory and takes the full build path: all three images,
// profile spec "all", and the unknown requested profile does not narrow the selection.
TEST_F(DeltaBuild, FallsBackToAFullBundleOfEveryProfileWithoutAnInventoryPath) {
    EventLog log;
    const auto staging = work / "full";
    auto summary = run("3.0.0", staging, " \t ", log, {.profiles = {"nothing-known"}});
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(*summary, (BuildSummary{.kind = bundle::BundleKind::full,
                                      .fallback_full = true,
                                      .images_total = 3,
                                      .images_packed = 3,
                                      .profiles = {"analytics", "storage"},
                                      .storage = bundle::StorageState::enabled,
                                      .message = "No inventory was provided, so a FULL bundle with 3 images was built "
                                                 "instead of a delta.",
                                      .warnings = {}}));
    EXPECT_EQ(archive_tags(staging / "images.tar"), (std::set<std::string>{app_.ref, worker_.ref, store_.ref}));
    const auto manifest = read_manifest(staging);
    EXPECT_EQ(manifest.kind, "full");
    EXPECT_EQ(manifest.profiles_spec, "all");
    EXPECT_EQ(manifest.inventory_version, std::nullopt);
    const auto stages = log.stages();
    // The full path never compares against an inventory, so no resolving_delta event appears.
    EXPECT_EQ(std::count(stages.begin(), stages.end(), "resolving_delta"), 0);
    // The full build's own end, with the archive's size.
    EXPECT_EQ(log.events().back().status, "completed");
    // The full build's last event carries the archive's size as total_bytes, unlike the delta
    // path's completed event, which has zero figures.
    EXPECT_EQ(log.events().back().total_bytes, archive_sizes_.at("3.0.0"));
}

// With no inventory at all the build also goes to the full path. That path checks docker first, so
// BrokenEngine's error ends the run with the request count unchanged.
TEST_F(DeltaBuild, TakesTheFullBuildPathForAnAbsentInventoryToo) {
    EventLog log;
    const size_t before = requests();
    auto summary = run("3.0.0", work / "absent", std::nullopt, log, {.engine = std::make_shared<BrokenEngine>(false)});
    ASSERT_FALSE(summary);
    // The full build checks docker before it downloads anything.
    EXPECT_EQ(summary.error(), "Docker is required but the test engine is unavailable");
    EXPECT_EQ(requests(), before);
}

// Each row's error text has {p} for the inventory path. The path is passed padded with blanks and
// a newline, and the expected text names the bare path, so the reader trims it.
TEST_F(DeltaBuild, RefusesAnUnusableInventoryBeforeDownloadingAnything) {
    struct Row {
        const char* name;
        std::function<fs::path(DeltaBuild&)> make;
        std::string error;  // {p}: the path
    };
    const std::vector<Row> rows = {
        {"a missing file", [](DeltaBuild& t) { return t.work / "absent.json"; },
         "Cannot read inventory {p}: No such file or directory (os error 2)"},
        {"a file of another kind", [](DeltaBuild& t) { return t.inventory({{"kind", "something-else"}}); },
         "{p}: this is not a ov offline inventory (kind \"something-else\"); generate one with `ov offline "
         "inventory` on the appliance"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EventLog log;
        const size_t before = requests();
        const auto path = row.make(*this);
        auto summary = run("3.0.0", work / "never", "  " + path.string() + "\n", log);
        ASSERT_FALSE(summary);
        std::string expected = row.error;
        // Replaces the first {p} only; each expected text holds one.
        expected.replace(expected.find("{p}"), 3, path.string());
        EXPECT_EQ(summary.error(), expected);
        EXPECT_EQ(requests(), before);
        // A refused inventory produces no event and leaves the staging directory uncreated.
        EXPECT_TRUE(log.events().empty());
        EXPECT_FALSE(fs::exists(work / "never"));
    }
}

// Both failures happen after resolving_delta, so it is the last stage, and no manifest is written.
// For 3.0.2 planning fails before any engine call. For 3.0.0 the inventory is empty, so every
// image is missing, and the throwing engine kills the task during packing.
TEST_F(DeltaBuild, EndsWithThePlanningFailureAndNoCompletedEvent) {
    struct Row {
        const char* name;
        std::string version;
        bool throws;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"a release that lists no image", "3.0.2", false,
         "Cannot build a delta: image-digests.tsv lists no images for the selected profiles (compose/manifest parse "
         "failure)."},
        {"a planning task that dies", "3.0.0", true, "Delta build task failed: task failed: the engine blew up"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EventLog log;
        auto summary = run(row.version, work / row.name, inventory(inventory_of("2.9.0", Json::array())).string(),
                           log, {.engine = std::make_shared<BrokenEngine>(row.throws)});
        ASSERT_FALSE(summary);
        EXPECT_EQ(summary.error(), row.error);
        EXPECT_EQ(log.stages().back(), "resolving_delta");
        EXPECT_FALSE(fs::exists(work / row.name / "bundle-manifest.json"));
    }
}

}  // namespace
}  // namespace baydock::pipeline
