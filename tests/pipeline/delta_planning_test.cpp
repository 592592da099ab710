// Delta planning without a real engine: the held-image rules, the profile and storage
// rules and the config-only bundle (which needs no engine at all), the delta and full
// kinds through the docker stand-in, the failures in step order, and the summary of a
// finished full build.
#include "pipeline/delta_planning.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "bundle/manifest.hpp"
#include "common/fs.hpp"
#include "support/docker_rig.hpp"
#include "support/event_log.hpp"
#include "support/printers.hpp"
#include "support/test_support.hpp"

namespace baydock::pipeline {

namespace {

namespace fs = std::filesystem;
using bundle::Inventory;
using bundle::InventoryImage;
using images::DigestEntry;
using test::TempDir;
using Names = std::vector<std::string>;

// Tests delta planning without the rig. missing_images, storage_preference and config_only_event
// are exercised directly, with rows of required entries and inventory images. The AssembleDelta
// fixture stages a compose file and a matching digest list, then calls assemble_delta_bundle
// through assemble(), which also checks that the returned manifest equals the written one.
// RefusingEngine fails every call with the call's name, so a successful plan proves docker was
// untouched. The packing test instead runs a real DockerCli against a DockerStandin whose rules
// report the pinned digests and write the saved archive. full_build_summary is checked last on its
// own manifest.
std::string digest(char c) { return "sha256:" + std::string(64, c); }

// A required digest-list entry: a reference with an optional pinned digest.
DigestEntry entry(std::string ref, std::optional<std::string> pin = std::nullopt) {
    return DigestEntry{std::move(ref), std::move(pin)};
}

// Keeps order and duplicates, so tests can check that missing_images keeps the required list's
// order.
Names refs_of(const std::vector<DigestEntry>& entries) {
    Names out;
    for (const auto& e : entries) out.push_back(e.ref);
    return out;
}

// --- the held-image rules -------------------------------------------------------------

TEST(MissingImages, MatchesPinnedEntriesByDigestAndOthersByNormalisedReference) {
    // Each row lists the required entries, the inventory images as (ref, repo_digests, id), and
    // the refs expected missing, in order.
    struct Row {
        const char* name;
        std::vector<DigestEntry> required;
        std::vector<InventoryImage> held;
        Names missing;
    };
    // Traced cases: "nginx" is normalised to docker.io/library/nginx:latest and "  redis:7 " is
    // trimmed, so both unpinned entries are held. A ref carrying a tag and a digest also holds the
    // tagged reference, but one with only a digest holds none. A bare digest in repo_digests
    // counts as a whole digest. A pinned entry is held only by its digest, never by name.
    const std::vector<Row> rows = {
        {"a pinned digest listed only among repo_digests is held",
         {entry("reg.example/ov/api:2.4", digest('a'))},
         {{"reg.example/ov/api:2.3", {"reg.example/ov/api@" + digest('a')}, ""}},
         {}},
        {"a pinned entry whose reference and tag are held but not its digest is missing",
         {entry("reg.example/ov/api:2.4", digest('a'))},
         {{"reg.example/ov/api:2.4", {"reg.example/ov/api@" + digest('b')}, ""}},
         {"reg.example/ov/api:2.4"}},
        {"a digest written in the reference is matched against the inventory ref's digest",
         {entry("reg.example/ov/api:2.4@" + digest('a'), digest('b'))},
         {{"reg.example/ov/api:2.4@" + digest('a'), {}, ""}},
         {}},
        {"an unpinned entry is held under its normalised reference",
         {entry("nginx"), entry("docker.io/library/redis:7")},
         {{"docker.io/library/nginx:latest", {}, ""}, {"  redis:7 ", {}, ""}},
         {}},
        {"an unpinned entry is not held by another tag",
         {entry("redis:7")},
         {{"redis:6", {"redis@" + digest('c')}, ""}},
         {"redis:7"}},
        {"a tagged inventory ref with a digest holds its reference too",
         {entry("reg.example:5000/ov/web:2.4")},
         {{"reg.example:5000/ov/web:2.4@" + digest('d'), {}, ""}},
         {}},
        {"an inventory ref with a digest but no tag holds no reference",
         {entry("reg.example:5000/ov/web")},
         {{"reg.example:5000/ov/web@" + digest('d'), {}, ""}},
         {"reg.example:5000/ov/web"}},
        {"image ids, blank refs and the id field hold nothing",
         {entry("ov/api:1", digest('a')), entry("ov/web:1", digest('b')), entry("sha256:" + std::string(64, 'c'))},
         {{digest('a'), {}, ""}, {"   ", {}, digest('b')}, {"sha256:" + std::string(64, 'c'), {}, ""}},
         {"ov/api:1", "ov/web:1", "sha256:" + std::string(64, 'c')}},
        {"a repo digest without an at sign is a digest as a whole",
         {entry("ov/api:1", digest('e'))},
         {{"ov/api:1", {digest('e')}, ""}},
         {}},
        {"an inventory without any digest holds no pinned entry",
         {entry("ov/api:1", digest('a')), entry("ov/web:1")},
         {{"ov/api:1", {}, ""}, {"ov/web:1", {}, ""}},
         {"ov/api:1"}},
        {"missing entries keep the order of the required list",
         {entry("c:1"), entry("a:1"), entry("b:1"), entry("a:1")},
         {{"b:1", {}, ""}},
         {"c:1", "a:1", "a:1"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(refs_of(missing_images(row.required, row.held)), row.missing);
    }
}

// The result is a copy of the required entry, with its untrimmed ref and its pin. ov/web:1 drops
// out because the image named "x" holds its digest through repo_digests.
TEST(MissingImages, ReturnsCopiesWithTheirPins) {
    const std::vector<DigestEntry> required = {entry(" ov/api:1 ", digest('a')), entry("ov/web:1", digest('b'))};
    EXPECT_EQ(missing_images(required, std::vector<InventoryImage>{{"x", {"ov/web@" + digest('b')}, ""}}),
              std::vector<DigestEntry>{required[0]});
}

// Only the exact key "storage" is read; different casing or a trailing blank yields no preference,
// and so does an empty map.
TEST(StoragePreference, ReadsOnlyTheExactKey) {
    EXPECT_EQ(storage_preference({}), std::nullopt);
    EXPECT_EQ(storage_preference({{"storage", true}}), true);
    EXPECT_EQ(storage_preference({{"storage", false}, {"telemetry", true}}), false);
    EXPECT_EQ(storage_preference({{"Storage", false}, {"storage ", false}}), std::nullopt);
}

// --- events ---------------------------------------------------------------------------

TEST(ConfigOnlyEvent, CarriesTheMessageAtFullPercentageAndNoFigures) {
    // A null sink drops the event silently, so only the first of the two calls is recorded.
    test::EventLog recorded;
    config_only_event(recorded.sink(), "nothing to pack");
    config_only_event(nullptr, "dropped");
    ASSERT_EQ(recorded.events().size(), 1u);
    const auto e = recorded.events()[0];
    EXPECT_EQ(e.status, "config_only");
    EXPECT_EQ(e.message, "nothing to pack");
    EXPECT_EQ(e.percentage, 100.0);
    EXPECT_EQ(e.speed_mb, 0.0);
    EXPECT_EQ(e.eta_secs, 0u);
    EXPECT_EQ(e.bytes_downloaded, 0u);
    EXPECT_EQ(e.total_bytes, 0u);
}

// --- assemble_delta_bundle ------------------------------------------------------------

// The planning's summary. The manifest it answers with must be the one it wrote: the
// front ends take it from the answer instead of reading the file back.
Result<BuildSummary> assemble(DeltaRequest request) {
    // The staging path is copied before the request is moved into the call, because the written
    // manifest is read from it afterwards.
    const fs::path staging = request.staging_dir;
    auto built = assemble_delta_bundle(std::move(request));
    if (!built) return fail(built.error());
    auto written = bundle::parse_bundle_manifest(test::read_text(staging / "bundle-manifest.json"));
    // EXPECT rather than ASSERT, so a mismatch is reported while the summary is still returned to
    // the calling test.
    EXPECT_TRUE(written && *written == built->manifest) << "the answered manifest is not the one written";
    return std::move(built->summary);
}

// An engine for plans that must not touch docker: every call fails with its name.
class RefusingEngine final : public images::DockerEngine {
public:
    // Every method fails with "engine called:" and its name, so a test that reaches docker fails
    // and the text shows which call was made.
    Result<void> check_available() const override { return fail("engine called: check_available"); }
    Result<void> pull(const std::string&, const std::optional<std::string>&) const override {
        return fail("engine called: pull");
    }
    Result<std::vector<std::string>> repo_digests(const std::string&) const override {
        return fail("engine called: repo_digests");
    }
    Result<void> tag(const std::string&, const std::string&) const override { return fail("engine called: tag"); }
    Result<void> save(const fs::path&, const std::vector<std::string>&,
                      const std::optional<std::string>&) const override {
        return fail("engine called: save");
    }
};

// Two services in every bundle, two optional ones, and the storage service.
constexpr const char* kCompose = R"(services:
  api:
    image: reg.example/ov/api:2.4.0
  web:
    image: reg.example/ov/web:2.4.0
  analytics:
    image: reg.example/ov/analytics:2.4.0
    profiles: [analytics]
  reports:
    image: reg.example/ov/reports:2.4.0
    profiles: [reports]
  seaweedfs:
    image: reg.example/ov/seaweedfs:3.1
    profiles: [storage]
)";

// The storage service runs in every bundle, and no profile is called storage.
constexpr const char* kComposeStorageWithoutProfile = R"(services:
  api:
    image: reg.example/ov/api:2.4.0
  analytics:
    image: reg.example/ov/analytics:2.4.0
    profiles: [analytics]
  seaweedfs:
    image: reg.example/ov/seaweedfs:3.1
)";

// A storage profile, but served by another service.
constexpr const char* kComposeStorageElsewhere = R"(services:
  api:
    image: reg.example/ov/api:2.4.0
  analytics:
    image: reg.example/ov/analytics:2.4.0
    profiles: [analytics]
  blobs:
    image: reg.example/ov/blobs:1
    profiles: [storage]
)";

// Every release image is pinned to its own digest; blobs appears only in kComposeStorageElsewhere,
// and stage() leaves it out elsewhere.
const std::vector<DigestEntry> kReleaseImages = {
    entry("reg.example/ov/api:2.4.0", digest('1')),     entry("reg.example/ov/web:2.4.0", digest('2')),
    entry("reg.example/ov/analytics:2.4.0", digest('3')), entry("reg.example/ov/reports:2.4.0", digest('4')),
    entry("reg.example/ov/seaweedfs:3.1", digest('5')), entry("reg.example/ov/blobs:1", digest('6')),
};

// Writes the digest list in the release's form: a comment header, then a ref and digest separated
// by a tab for pinned entries, or a bare ref for unpinned ones.
std::string digest_list(const std::vector<DigestEntry>& entries) {
    std::string out = "# image\tdigest\n";
    for (const auto& e : entries) out += e.digest ? fmt::format("{}\t{}\n", e.ref, *e.digest) : e.ref + "\n";
    return out;
}

// An inventory that already holds every image of the release, by repository digest.
Inventory holding_everything() {
    // Every image is listed under an old/ name and held only through a repo digest of an unrelated
    // repository, so each one is held by digest match alone.
    Inventory inventory{.kind = "ov-offline-inventory", .version = "2.3.1"};
    for (const auto& e : kReleaseImages)
        inventory.images.push_back({"old/" + e.ref, {"reg.example/ov/x@" + *e.digest}, ""});
    return inventory;
}

class AssembleDelta : public ::testing::Test {
protected:
    // The digest list holds exactly the images that the compose file names.
    void stage(const std::string& compose) {
        // Picks release entries by the exact "image: ref" line, so the digest list names only the
        // compose file's images. For kCompose that leaves blobs out.
        std::vector<DigestEntry> named;
        for (const auto& e : kReleaseImages)
            if (compose.find("image: " + e.ref + "\n") != std::string::npos) named.push_back(e);
        test::write_text(staging / "docker-compose.yml", compose);
        test::write_text(staging / "image-digests.tsv", digest_list(named));
    }
    DeltaRequest request(Inventory inventory, Names profiles = {},
                         images::SharedDockerEngine engine = std::make_shared<RefusingEngine>()) {
        // The request always asks for version 2.4.0 and records into this fixture's event log. By
        // default its engine refuses every call.
        return DeltaRequest{staging, "2.4.0", std::move(profiles), std::move(inventory), std::nullopt,
                            std::move(engine), recorded.sink(), test::runtime()};
    }
    bundle::BundleManifest manifest() const {
        auto parsed = bundle::parse_bundle_manifest(test::read_text(staging / "bundle-manifest.json"));
        if (!parsed) throw std::runtime_error(parsed.error());
        return *parsed;
    }

    // staging starts as the temp directory; the packing test repoints it at a fresh directory for
    // each row.
    TempDir dir;
    fs::path staging = dir.path();
    test::EventLog recorded;
};

TEST_F(AssembleDelta, ChoosesProfilesFromTheRequestTheInventoryAndTheStoragePreference) {
    // A row holds the compose file, the requested profiles and the inventory's profile fields and
    // preferences. It then gives the expected selection, storage state, profile spec, image count
    // and warnings.
    struct Row {
        const char* name;
        const char* compose;
        Names request;
        Names compose_profiles;
        Names effective_profiles;
        std::map<std::string, bool> preferences;
        Names profiles;
        const char* storage;
        const char* spec;
        uint64_t images_total;
        Names warnings;
    };
    // Traced examples. Row 1: with compose_profiles empty, effective analytics and requested
    // reports are used, and storage is added because no preference is set. That selects every
    // known profile, so the spec is "all" and all 5 images are required. Row 2: compose_profiles
    // analytics takes precedence over effective reports, giving 4 images. Last row: unknown zeta
    // and Beta, and the inventory's all, share one warning sorted by byte, so Beta comes first.
    // Nothing is selected, the spec is "none", and only api and web remain.
    const std::vector<Row> rows = {
        {"effective profiles count when compose_profiles is empty", kCompose, {"reports"}, {}, {"analytics"}, {},
         {"analytics", "reports", "storage"}, "enabled", "all", 5, {}},
        {"compose_profiles win over effective_profiles", kCompose, {}, {"analytics"}, {"reports"}, {{"storage", true}},
         {"analytics", "storage"}, "enabled", "analytics,storage", 4, {}},
        {"an appliance that opted out of storage does not get it added", kCompose, {}, {"analytics"}, {},
         {{"storage", false}}, {"analytics"}, "disabled", "analytics", 3, {}},
        {"storage listed by the appliance stays although it opted out", kCompose, {}, {"analytics", "storage"}, {},
         {{"storage", false}}, {"analytics", "storage"}, "disabled", "analytics,storage", 4, {}},
        {"storage requested by the front end stays although the appliance opted out", kCompose, {"storage"}, {}, {},
         {{"storage", false}}, {"storage"}, "disabled", "storage", 3, {}},
        {"a storage service outside any profile adds nothing and warns of nothing", kComposeStorageWithoutProfile, {},
         {"analytics"}, {}, {}, {"analytics"}, "enabled", "all", 3, {}},
        {"a storage profile without the seaweedfs service is not added", kComposeStorageElsewhere, {}, {"analytics"},
         {}, {}, {"analytics"}, "enabled", "analytics", 2, {}},
        {"the request's all brings every known profile", kCompose, {" all "}, {}, {}, {{"storage", false}},
         {"analytics", "reports", "storage"}, "disabled", "all", 5, {}},
        {"inventory names are trimmed, blanks and base skipped, unknown ones ignored with a warning", kCompose, {},
         {"legacy", " analytics\t", "", " base"}, {"reports"}, {}, {"analytics", "storage"}, "enabled",
         "analytics,storage", 4, {"Inventory profiles not defined by 2.4.0 were ignored: legacy"}},
        {"unknown requested names and an inventory all share one warning in byte order", kCompose, {"zeta", "Beta"},
         {"all"}, {}, {{"storage", false}}, {}, "disabled", "none", 2,
         {"Inventory profiles not defined by 2.4.0 were ignored: Beta, all, zeta"}},
    };
    // Each row restages the same directory; stage() overwrites both input files, and the assembly
    // rewrites the manifest and bundle-profiles.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        stage(row.compose);
        Inventory inventory = holding_everything();
        inventory.compose_profiles = row.compose_profiles;
        inventory.effective_profiles = row.effective_profiles;
        inventory.preferences = row.preferences;

        auto summary = assemble(request(inventory, row.request));
        ASSERT_TRUE(summary) << summary.error();
        EXPECT_EQ(summary->profiles, row.profiles);
        EXPECT_EQ(bundle::to_text(summary->storage), row.storage);
        EXPECT_EQ(summary->warnings, row.warnings);
        EXPECT_EQ(summary->images_total, row.images_total);
        // bundle-profiles holds the same spec as the manifest's profiles_spec.
        EXPECT_EQ(test::read_text(staging / "bundle-profiles"), row.spec);
        const auto written = manifest();
        EXPECT_EQ(written.profiles, row.profiles);
        EXPECT_EQ(written.profiles_spec, row.spec);
        EXPECT_EQ(written.storage, row.storage);
    }
}

// With nothing selected by the inventory, storage is still added, so api, web and seaweedfs are
// required. All are held, so both stale archives are removed, and the version " 2.3.1\n" is
// recorded trimmed.
TEST_F(AssembleDelta, BuildsAConfigOnlyBundleWithoutTouchingDockerWhenNothingIsMissing) {
    stage(kCompose);
    test::write_text(staging / "images.tar", "stale");
    test::write_text(staging / "images.tar.gz", "stale");
    Inventory inventory = holding_everything();
    inventory.version = " 2.3.1\n";

    auto summary = assemble(request(inventory));
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(*summary, (BuildSummary{
                            .kind = bundle::BundleKind::config_only,
                            .fallback_full = false,
                            .images_total = 3,
                            .images_packed = 0,
                            .profiles = {"storage"},
                            .storage = bundle::StorageState::enabled,
                            .message = "Config-only bundle: the appliance already holds all 3 required images, so no "
                                       "images.tar is included.",
                            .warnings = {},
                        }));
    EXPECT_FALSE(fs::exists(staging / "images.tar"));
    EXPECT_FALSE(fs::exists(staging / "images.tar.gz"));
    ASSERT_EQ(recorded.statuses(), Names{"config_only"});
    EXPECT_EQ(recorded.events()[0].message,
              "The appliance already holds every required image; building a config-only bundle.");

    const auto written = manifest();
    EXPECT_EQ(written.version, "2.4.0");
    EXPECT_EQ(written.kind, "config-only");
    EXPECT_TRUE(written.images.empty());
    EXPECT_EQ(written.inventory_version, "2.3.1");
}

// A blank inventory version is omitted from the manifest JSON altogether, not written as an empty
// string.
TEST_F(AssembleDelta, LeavesOutTheInventoryVersionWhenItIsBlank) {
    stage(kCompose);
    Inventory inventory = holding_everything();
    inventory.version = " \t";
    ASSERT_TRUE(assemble_delta_bundle(request(inventory)));
    EXPECT_EQ(manifest().inventory_version, std::nullopt);
    EXPECT_EQ(test::read_text(staging / "bundle-manifest.json").find("inventory_version"), std::string::npos);
}

// Each row breaks one input of a freshly staged bundle and expects the first failing step's exact
// text. Both size rows use 6 << 30 = 6442450944 bytes against a 16777216 byte limit. The digest
// list's size error has no "Cannot build a delta" prefix because profile selection reads that file
// first. In the packing row api's pin becomes digest('f'), which no image holds, so packing
// reaches check_available. A directory in the manifest's place makes the final write fail.
TEST_F(AssembleDelta, StopsAtTheFirstFailingStepWithItsText) {
    const std::string root = staging.string();
    struct Row {
        const char* name;
        std::function<void(const fs::path&)> prepare;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"no compose file", [](const fs::path& s) { fs::remove(s / "docker-compose.yml"); },
         "Cannot build a delta: " + root + "/docker-compose.yml is missing or unreadable: No such file or directory (os "
         "error 2)"},
        {"a compose file that is not UTF-8",
         [](const fs::path& s) { test::write_text(s / "docker-compose.yml", "services: {a: {image: \"\xff\"}}\n"); },
         "Cannot build a delta: " + root + "/docker-compose.yml is missing or unreadable: stream did not contain "
         "valid UTF-8"},
        {"a compose file larger than a bundle file may be",
         [](const fs::path& s) { fs::resize_file(s / "docker-compose.yml", uint64_t{6} << 30); },
         "Cannot build a delta: " + root + "/docker-compose.yml is missing or unreadable: " + root +
             "/docker-compose.yml is 6442450944 bytes, larger than the 16777216 bytes a bundle file may have"},
        // The profile selection reads it first, to filter it.
        {"a digest list larger than a bundle file may be",
         [](const fs::path& s) { fs::resize_file(s / "image-digests.tsv", uint64_t{6} << 30); },
         root + "/image-digests.tsv is 6442450944 bytes, larger than the 16777216 bytes a bundle file may have"},
        {"a compose file without services",
         [](const fs::path& s) { test::write_text(s / "docker-compose.yml", "volumes: {}\n"); },
         "Failed to parse docker-compose.yml: missing field `services` at line 1 column 1"},
        {"no digest list", [](const fs::path& s) { fs::remove(s / "image-digests.tsv"); },
         "Cannot build a delta: " + root + "/image-digests.tsv is missing or unreadable (No such file or directory (os "
         "error 2)). Without it the images the release needs cannot be determined."},
        {"a digest list with images of unselected profiles only",
         [](const fs::path& s) { test::write_text(s / "image-digests.tsv", "# none\nreg.example/ov/reports:2.4.0\n"); },
         "Cannot build a delta: image-digests.tsv lists no images for the selected profiles (compose/manifest parse "
         "failure)."},
        {"packing fails",
         [](const fs::path& s) {
             test::write_text(s / "image-digests.tsv", "reg.example/ov/api:2.4.0\t" + digest('f') + "\n");
         },
         "engine called: check_available"},
        {"the manifest cannot be written", [](const fs::path& s) { fs::create_directory(s / "bundle-manifest.json"); },
         "Failed to write bundle-manifest.json: Is a directory (os error 21)"},
    };
    // Each row starts by removing a manifest (or the directory planted by the last row) and
    // restaging, so no row inherits another's damage.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(staging / "bundle-manifest.json");
        stage(kCompose);
        row.prepare(staging);
        auto summary = assemble(request(holding_everything()));
        ASSERT_FALSE(summary);
        EXPECT_EQ(summary.error(), row.error);
    }
}

// Stand-in rules: every inspection answers with the digest the release pins, and a save
// writes an archive naming what it was asked to save.
std::vector<nlohmann::json> standin_serving_the_release() {
    // One inspect rule per release image, answering with repository@pinned digest so the check
    // after each pull matches. The repository is the ref up to its last colon, e.g.
    // reg.example/ov/api for reg.example/ov/api:2.4.0.
    std::vector<nlohmann::json> rules;
    for (const auto& e : kReleaseImages) {
        const std::string repository = e.ref.substr(0, e.ref.rfind(':'));
        rules.push_back({{"command", "image inspect"},
                         {"args_contain", e.ref},
                         {"stdout", fmt::format("[\"{}@{}\"]\n", repository, *e.digest)}});
    }
    // A save writes an archive whose manifest names the refs from its arguments.
    rules.push_back({{"command", "save"}, {"archive", {{"manifest_from_args", true}}}});
    return rules;
}

// Of the five required images, the first held ones count as held: 3 held leaves 2 to pack as a
// delta, 0 held packs all 5 as a full bundle.
TEST_F(AssembleDelta, PacksOnlyTheMissingImagesAndNamesTheKind) {
    struct Row {
        const char* name;
        size_t held;  // how many of the bundle's images the appliance holds, from the front
        const char* kind;
        std::string message;
    };
    const std::vector<Row> rows = {
        {"some images missing", 3, "delta",
         "Delta bundle: 2 of 5 required images packed into images.tar (3 already on the appliance)."},
        {"every image missing", 0, "full",
         "Full bundle: 5 of 5 required images packed into images.tar (0 already on the appliance)."},
    };
    // Every profile of the compose file wanted: its five images.
    const std::vector<DigestEntry> bundle_images(kReleaseImages.begin(), kReleaseImages.begin() + 5);
    // Each row gets its own temp directory, DockerStandin and staging directory, so pull calls and
    // archives from one row are not counted in the next.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir fresh;
        test::DockerStandin standin(fresh.path());
        auto env = standin.activate();
        standin.set_rules(standin_serving_the_release());
        staging = fresh / "staging";
        fs::create_directory(staging);
        stage(kCompose);
        test::write_text(staging / "images.tar.gz", "stale");

        // compose_profiles names both optional profiles, and no storage preference is set, so
        // storage is added and all five images of kCompose are required.
        Inventory inventory{.kind = "ov-offline-inventory", .version = "2.3.1",
                            .compose_profiles = {"analytics", "reports"}};
        // Held alternately through a digest in the ref and through repo_digests.
        for (size_t i = 0; i < row.held; ++i) {
            const auto& e = bundle_images[i];
            // Even positions are held through a digest in the ref, odd ones through repo_digests,
            // so both ways of holding are exercised.
            if (i % 2 == 0)
                inventory.images.push_back({e.ref + "@" + *e.digest, {}, ""});
            else
                inventory.images.push_back({"other/name:9", {"other/name@" + *e.digest}, ""});
        }
        // The missing refs are the bundle's tail after the held ones; with 3 held these are
        // reports and seaweedfs.
        const Names missing = refs_of({bundle_images.begin() + static_cast<long>(row.held), bundle_images.end()});

        // A real DockerCli, whose docker commands go to the DockerStandin that activate() set up.
        auto summary = assemble(request(inventory, {}, std::make_shared<images::DockerCli>()));
        ASSERT_TRUE(summary) << summary.error();
        EXPECT_EQ(bundle::to_text(summary->kind), row.kind);
        EXPECT_EQ(summary->message, row.message);
        EXPECT_EQ(summary->images_total, 5u);
        EXPECT_EQ(summary->images_packed, missing.size());
        EXPECT_TRUE(summary->warnings.empty());

        // Pulls run side by side, so they may start in any order; the manifest keeps the list's.
        Names pulled;
        // The ref being pulled is the last argument of each recorded pull command.
        for (const auto& argv : standin.calls())
            if (argv.at(0) == "pull") pulled.push_back(argv.back());
        Names expected_pulls = missing;
        std::sort(pulled.begin(), pulled.end());
        std::sort(expected_pulls.begin(), expected_pulls.end());
        EXPECT_EQ(pulled, expected_pulls);
        Names packed;
        // The manifest lists the packed images in the order of the required list.
        for (const auto& image : manifest().images) packed.push_back(image.ref);
        EXPECT_EQ(packed, missing);
        EXPECT_EQ(manifest().kind, row.kind);
        EXPECT_TRUE(fs::exists(staging / "images.tar"));
        EXPECT_FALSE(fs::exists(staging / "images.tar.gz"));
        // Planning's last event is images_packed; it emits no completed event of its own.
        EXPECT_EQ(recorded.statuses().back(), "images_packed");
    }
}

// --- full_build_summary ---------------------------------------------------------------

TEST(FullBuildSummary, DescribesTheBundleItsManifestRecords) {
    // A full manifest with three images, from which full_build_summary takes its counts, profiles
    // and storage state.
    auto manifest = bundle::new_bundle_manifest(
        "2.4.0", bundle::BundleKind::full, {"analytics", "storage"}, "all", bundle::StorageState::enabled,
        {{"a:1", digest('a'), {}}, {"b:1", digest('b'), {}}, {"c:1", digest('c'), {}}});
    struct Row {
        bool fallback;
        const char* message;
    };
    // The fallback flag only chooses the message; every other field of the summary stays the same.
    const Row rows[] = {
        {true, "No inventory was provided, so a FULL bundle with 3 images was built instead of a delta."},
        {false, "Full bundle with 3 images."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message);
        EXPECT_EQ(full_build_summary(manifest, row.fallback), (BuildSummary{.kind = bundle::BundleKind::full,
                                          .fallback_full = row.fallback,
                                          .images_total = 3,
                                          .images_packed = 3,
                                          .profiles = {"analytics", "storage"},
                                          .storage = bundle::StorageState::enabled,
                                          .message = row.message,
                                          .warnings = {}}));
    }
}

}  // namespace
}  // namespace baydock::pipeline
