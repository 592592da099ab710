// The page's build commands end to end through the harness: a real release server, the
// real docker engine and registry of the rig, and "download-progress" as the page sees it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>

#include <fmt/format.h>

#include "common/process.hpp"
#include "main/harness/harness_client.hpp"
#include "support/archive_maker.hpp"
#include "support/docker_rig.hpp"
#include "support/proxy.hpp"
#include "support/release_pair.hpp"
#include "support/release_server.hpp"
#include "support/test_support.hpp"

namespace baydock::commands {
namespace {

using test::archive_tags;
using test::answer_text;
using test::CommandHarness;
using test::Json;
using test::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Names = std::vector<std::string>;

// Two images in the registry: the core service's and the analytics worker's. One
// server and one release for the whole program.
class BundleBuilds : public ::testing::Test {
public:
    // Runs once for the whole suite. It seeds two images under unique repository names in the
    // shared rig and builds a compose file in which the worker belongs only to the analytics
    // profile, so only the core service has no profile. It then serves an archive of the compose
    // file and the digest list at the 4.0.0 release path.
    static void SetUpTestSuite() {
        auto& rig = test::DockerRig::shared();
        server_ = std::make_unique<test::ReleaseServer>();
        core_ = rig.seed_image(rig.unique_repository("core"), "1", "core service");
        worker_ = rig.seed_image(rig.unique_repository("worker"), "1", "analytics worker");
        const std::string compose = fmt::format(
            "services:\n"
            "  core:\n    image: {}\n"
            "  worker:\n    image: {}\n    profiles: [analytics]\n",
            core_.ref, worker_.ref);
        // One "ref<TAB>digest" line per image, in the form of the image-digests.tsv file the
        // release ships.
        const std::string digests =
            fmt::format("{}\t{}\n{}\t{}\n", core_.ref, core_.digest, worker_.ref, worker_.digest);
        archive_ = test::archive_bytes(
            {test::file_entry("docker-compose.yml", compose), test::file_entry("image-digests.tsv", digests)});
        // Later tests replace this path's response with set() or add other versions with put(),
        // and those changes last for the rest of the suite.
        server_->put("/releases/4.0.0/orvane-bundle-4.0.0.tar.gz", archive_);
    }
    // The server is dropped once the suite ends, after every test has used it.
    static void TearDownTestSuite() { server_.reset(); }

    // The rig's docker settings, plus OV_RELEASE_BASE_URL so that every download goes to this
    // suite's server.
    std::map<std::string, std::string> environment() const {
        auto env = test::DockerRig::shared().environment();
        env["OV_RELEASE_BASE_URL"] = server_->base_url();
        return env;
    }

    // Writes an inventory that lists the given images as already on the appliance, each with one
    // repo digest. The digest is formed by cutting the ref at its last ':', so a registry port
    // earlier in the ref stays in place: "host:5000/core:1" with digest "sha256:ab" gives
    // "host:5000/core@sha256:ab".
    fs::path inventory_holding(const std::vector<test::SeededImage>& images) {
        Json held = Json::array();
        for (const auto& image : images)
            held.push_back({{"ref", image.ref},
                            {"repo_digests", {image.ref.substr(0, image.ref.rfind(':')) + "@" + image.digest}},
                            {"id", "sha256:0"}});
        Json document = {{"schema_version", 1},       {"kind", "ov-offline-inventory"},
                         {"generated_at", "2026-03-01T10:00:00Z"}, {"version", "3.9.0"},
                         {"compose_profiles", Json::array()},      {"effective_profiles", Json::array()},
                         {"preferences", Json::object()},          {"images", held}};
        // The file is named after the image count, so two calls with the same count in one test
        // write to the same file.
        auto path = work / fmt::format("inventory-{}.json", images.size());
        test::write_text(path, document.dump());
        return path;
    }

    // The payloads of the harness's "download-progress" lines, each checked to have come
    // from the calling window "main" into the window "main".
    static std::vector<Json> payloads(const CommandHarness& harness) {
        std::vector<Json> out;
        for (const auto& line : harness.event_lines()) {
            // Each event line is a whole JSON object holding window, source and payload.
            Json parsed = Json::parse(line);
            EXPECT_EQ(parsed["window"], "main");
            EXPECT_EQ(parsed["source"], "main");
            out.push_back(parsed["payload"]);
        }
        return out;
    }
    // Collapses runs of the same status into one entry, so a stage that reports many times counts
    // once. For example, downloading, downloading, extracting gives downloading, extracting; a
    // status that comes back after another stage would appear twice.
    static Names stages(const std::vector<Json>& events) {
        Names out;
        for (const auto& e : events)
            if (out.empty() || out.back() != e["status"]) out.push_back(e["status"]);
        return out;
    }

    // Static members are shared by every test in the suite. `work` is a member, so each test gets
    // a fresh folder with the "bd-bb" prefix.
    static inline std::unique_ptr<test::ReleaseServer> server_;
    static inline test::SeededImage core_, worker_;
    static inline std::string archive_;
    TempDir work{"bd-bb"};
};

TEST_F(BundleBuilds, DownloadBundleBuildsTheReleaseAndThePageSeesEveryStageInOrder) {
    // The harness only forwards "download-progress" events after this listen message, so it is
    // sent before the build starts.
    CommandHarness harness(environment());
    harness.send(Json{{"listen", "download-progress"}, {"on", true}});
    const fs::path staging = work / "full";
    // The version comes padded with blanks and still finds the 4.0.0 release, so the command trims
    // it. The profile "all" takes in the analytics worker.
    auto answer = harness.call("download_bundle",
                               {{"version", " 4.0.0 "}, {"stagingDir", staging.string()}, {"profiles", {"all"}}}, 300s);
    ASSERT_EQ(answer_text(answer), R"(ok: "Success")") << harness.log();
    // Both seeded images end up in images.tar, which shows that the analytics profile was
    // included.
    EXPECT_EQ(archive_tags(staging / "images.tar"), (std::set<std::string>{core_.ref, worker_.ref}));

    auto events = payloads(harness);
    // The full order of stages. checking_legacy and filtering come between the extraction and the
    // image work.
    EXPECT_EQ(stages(events), (Names{"downloading", "extracting", "checking_legacy", "filtering", "pulling_images",
                                     "saving_images", "verifying_images", "images_packed", "completed"}));
    // Only the pulling_images events are kept. The test expects exactly two of them, with these
    // percentages.
    std::vector<double> pulls;
    for (const auto& e : events)
        if (e["status"] == "pulling_images") pulls.push_back(e["percentage"]);
    EXPECT_EQ(pulls, (std::vector<double>{0.0, 45.0}));
    // The page gets the compact payload itself, keys in order and whole floats with ".0",
    // and the answer only after the last event.
    auto lines = harness.lines();
    ASSERT_GE(lines.size(), 2u);
    // {0} is used twice, so both byte fields must equal the archive's size in the completed event.
    EXPECT_EQ(lines[lines.size() - 2],
              fmt::format(R"({{"event":"download-progress","window":"main","source":"main","payload":)"
                          R"({{"percentage":100.0,"speed_mb":0.0,"eta_secs":0,"bytes_downloaded":{0},)"
                          R"("total_bytes":{0},"status":"completed",)"
                          R"("message":"Bundle downloaded, filtered, and all images packed into images.tar."}}}})",
                          archive_.size()));
    // The answer carries the id of its call, which is how the page matches it to the request.
    EXPECT_EQ(Json::parse(lines.back())["id"], answer["id"]);
}

TEST_F(BundleBuilds, BuildDeltaBundlePacksWhatTheApplianceLacksAndAnswersTheSummary) {
    CommandHarness harness(environment());
    harness.send(Json{{"listen", "download-progress"}, {"on", true}});
    const fs::path staging = work / "delta";
    // The inventory holds only the core image, and the profiles ask for analytics. Both images are
    // required, but only the worker is missing.
    auto answer = harness.call("build_delta_bundle",
                               {{"version", "4.0.0"},
                                {"stagingDir", staging.string()},
                                {"inventoryPath", inventory_holding({core_}).string()},
                                {"profiles", {"analytics"}}},
                               300s);
    // images_total counts every required image and images_packed only those not in the inventory,
    // which gives 2 and 1 here.
    EXPECT_EQ(answer_text(answer),
              R"(ok: {"kind":"delta","fallback_full":false,"images_total":2,"images_packed":1,)"
              R"("profiles":["analytics"],"storage":"enabled","message":"Delta bundle: 1 of 2 required images )"
              R"(packed into images.tar (1 already on the appliance).","warnings":[]})")
        << harness.log();
    // images.tar holds only what the appliance lacks.
    EXPECT_EQ(archive_tags(staging / "images.tar"), (std::set<std::string>{worker_.ref}));

    auto events = payloads(harness);
    // resolving_delta takes the place of the full build's filtering stage; the rest of the order
    // is the same.
    EXPECT_EQ(stages(events), (Names{"downloading", "extracting", "checking_legacy", "resolving_delta",
                                     "pulling_images", "saving_images", "verifying_images", "images_packed",
                                     "completed"}));
    ASSERT_FALSE(events.empty());
    // Unlike the full build's event, the delta's completed event reports zero for both byte
    // counts.
    EXPECT_EQ(events.back().dump(),
              R"({"percentage":100.0,"speed_mb":0.0,"eta_secs":0,"bytes_downloaded":0,"total_bytes":0,)"
              R"("status":"completed","message":"Delta bundle: 1 of 2 required images packed into images.tar )"
              R"((1 already on the appliance)."})");
}

TEST_F(BundleBuilds, BuildDeltaBundleWithoutAnInventoryBuildsAFullBundleOfEveryProfile) {
    CommandHarness harness(environment());
    // An inventoryPath of blanks counts as none, and no profiles argument is given.
    auto answer = harness.call(
        "build_delta_bundle",
        {{"version", "4.0.0"}, {"stagingDir", (work / "fallback").string()}, {"inventoryPath", "   "}}, 300s);
    // fallback_full is true and both images are packed. The answer is expected to list analytics
    // as its profile and to report storage as disabled.
    EXPECT_EQ(answer_text(answer),
              R"(ok: {"kind":"full","fallback_full":true,"images_total":2,"images_packed":2,)"
              R"("profiles":["analytics"],"storage":"disabled","message":"No inventory was provided, so a FULL )"
              R"(bundle with 2 images was built instead of a delta.","warnings":[]})")
        << harness.log();
    // Without a listener the events were dropped, and the build went on regardless.
    EXPECT_TRUE(harness.event_lines().empty());
}

TEST_F(BundleBuilds, AnUnreadableInventoryFailsBeforeAnythingIsDownloaded) {
    CommandHarness harness(environment());
    // Counting the server's requests before and after shows whether the command reached the
    // network at all.
    size_t before = server_->requests().size();
    const std::string missing = (work / "missing.json").string();
    // A null profiles argument is accepted; the call fails only because the inventory cannot be
    // read.
    auto answer = harness.call("build_delta_bundle",
                               {{"version", "4.0.0"}, {"stagingDir", (work / "none").string()},
                                {"inventoryPath", missing}, {"profiles", nullptr}});
    EXPECT_EQ(answer_text(answer),
              fmt::format("err: Cannot read inventory {}: No such file or directory (os error 2)", missing));
    // The inventory is read first, so a bad path costs no download.
    EXPECT_EQ(server_->requests().size(), before);
}

// The folder the page uploads next must hold nothing of such a release: an upload would
// send the host's file in the link's name.
TEST_F(BundleBuilds, DownloadBundleRefusesALinkThatLeadsOutThroughAnotherLink) {
    // Twelve "sub/up/" pairs then twenty-four "../" cancel out on paper, leaving "etc/hostname"
    // inside the workspace. But sub/up is itself a link to "..", so each "sub/up" really leads
    // back to the workspace root, and the twenty-four "../" then climb out of it. Only a check
    // that follows the links catches this.
    std::string through;
    for (int i = 0; i < 12; ++i) through += "sub/up/";
    for (int i = 0; i < 24; ++i) through += "../";
    const std::string compose = fmt::format("services:\n  core:\n    image: {}\n", core_.ref);
    const std::string digests = fmt::format("{}\t{}\n", core_.ref, core_.digest);
    // The hostile release is published as 4.6.6, so the 4.0.0 archive the other tests use stays as
    // it was.
    server_->put("/releases/4.6.6/orvane-bundle-4.6.6.tar.gz",
                 test::archive_bytes({test::file_entry("docker-compose.yml", compose),
                                      test::file_entry("image-digests.tsv", digests), test::symlink_entry("sub/up", ".."),
                                      test::symlink_entry("release-notes.txt", through + "etc/hostname")}));
    CommandHarness harness(environment());
    harness.send(Json{{"listen", "download-progress"}, {"on", true}});
    const fs::path staging = work / "hostile";
    auto answer = harness.call("download_bundle",
                               {{"version", "4.6.6"}, {"stagingDir", staging.string()}, {"profiles", {"all"}}}, 300s);
    // The refusal names the link, the workspace and the target as written in the archive.
    EXPECT_EQ(answer_text(answer),
              fmt::format("err: Extraction failed: Cannot unpack `release-notes.txt`: the symbolic link points outside "
                          "`{}` (to `{}etc/hostname`)",
                          staging.string(), through))
        << harness.log();
    // The workspace did not exist before: the failed build leaves none, nor anything of its own.
    EXPECT_FALSE(fs::exists(staging));
    // work held nothing before this test, so an empty folder shows that no temporary or partial
    // files were left.
    EXPECT_TRUE(fs::is_empty(work.path()));
    // The build reports that extraction started and nothing after it.
    EXPECT_EQ(stages(payloads(harness)), (Names{"downloading", "extracting"}));
}

// The page's default staging folder is reused by every build the user starts: a new
// release built there must be that release's bundle, whatever an earlier build left.
TEST_F(BundleBuilds, DownloadBundleBuildsANewReleaseIntoTheFolderOfAnyEarlierBuild) {
    using Shape = test::ReleasePair::Shape;
    CommandHarness harness(environment());
    // Each shape publishes an earlier and a newer release. The rows below leave the earlier one's
    // files in the workspace in different ways before the newer one is built there.
    for (Shape shape : {Shape::flat, Shape::nested}) {
        const auto pair = test::publish_release_pair(*server_, test::DockerRig::shared(), shape);
        // The earlier release's inventory is what the patch-build row needs.
        test::write_text(work / "inventory.json", pair.earlier_inventory());
        // Runs a full build of every profile through the same harness and returns the answer text.
        auto full = [&](const std::string& version, const fs::path& staging) {
            return answer_text(harness.call(
                "download_bundle", {{"version", version}, {"stagingDir", staging.string()}, {"profiles", {"all"}}},
                300s));
        };
        struct Row {
            const char* name;
            std::function<void(const fs::path& staging)> earlier;
        };
        // Each row prepares the staging folder the way an earlier build would leave it.
        const Row rows[] = {
            {"an empty folder", [](const fs::path& staging) { fs::create_directories(staging); }},
            {"an earlier full build",
             [&](const fs::path& staging) { ASSERT_EQ(full(pair.earlier_version, staging), R"(ok: "Success")"); }},
            {"an earlier ISO build",
             [&](const fs::path& staging) {
                 // After mastering, the workspace holds SHA256SUMS, and the ISO sits beside the
                 // workspace, not inside it.
                 ASSERT_EQ(full(pair.earlier_version, staging), R"(ok: "Success")");
                 auto iso = answer_text(harness.call("compile_iso", {{"sourceDir", staging.string()},
                                                                    {"outputPath", (staging.parent_path() / "x.iso").string()},
                                                                    {"volumeLabel", "x"}},
                                                     300s));
                 ASSERT_TRUE(iso.starts_with("ok: ")) << iso;
                 ASSERT_TRUE(fs::exists(staging / "SHA256SUMS"));
             }},
            {"an earlier patch build",
             [&](const fs::path& staging) {
                 // A patch build of the earlier version, run without profiles. It is only expected
                 // to answer with a delta summary.
                 auto delta = answer_text(harness.call("build_delta_bundle",
                                                       {{"version", pair.earlier_version},
                                                        {"stagingDir", staging.string()},
                                                        {"inventoryPath", (work / "inventory.json").string()}},
                                                       300s));
                 ASSERT_TRUE(delta.starts_with(R"(ok: {"kind":"delta")")) << delta;
             }},
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(pair.new_version + ", " + row.name);
            // Each row builds into its own folder under the new version, so the rows never share
            // files. Row names with blanks are used as folder names.
            const fs::path staging = work / pair.new_version / row.name / "staging";
            // The ASSERTs inside the row's function return only from that function, so the build
            // below still runs after a failed preparation.
            row.earlier(staging);
            ASSERT_EQ(full(pair.new_version, staging), R"(ok: "Success")") << harness.log();
            // The new release's bundle, whole, and nothing of the earlier one.
            EXPECT_EQ(test::read_text(staging / "docker-compose.yml"), pair.new_compose);
            EXPECT_EQ(test::read_text(staging / "image-digests.tsv"), pair.new_digests);
            // Only the new release's core image, with nothing left of the earlier release's
            // images.
            EXPECT_EQ(archive_tags(staging / "images.tar"), std::set<std::string>{pair.new_core.ref});
            auto names = pair.new_bundle_names();
            names.insert("SHA256SUMS");
            // The exact set of names: the new bundle's files plus SHA256SUMS, so no earlier file
            // stays behind.
            EXPECT_EQ(test::names_in(staging), names);
            EXPECT_NE(test::read_text(staging / "bundle-manifest.json").find(pair.new_version), std::string::npos);
            // The staging path is passed as $0 of the shell script. sha256sum -c --strict --quiet
            // fails on any listed file that is missing or differs, and on badly formatted lines.
            auto check = common::run_process(
                {.argv = {"sh", "-c", "cd \"$0\" && sha256sum -c --strict --quiet SHA256SUMS", staging.string()}});
            ASSERT_TRUE(check) << check.error();
            EXPECT_TRUE(check->status.success()) << check->stdout_bytes << check->stderr_bytes;
        }
    }
}

// A workspace the user picked may be any folder: what a build does not know as its own
// must neither go onto the media nor be deleted, and nothing is asked of the server.
TEST_F(BundleBuilds, EveryBuildStepRefusesAWorkspaceOfSomeoneElsesFilesAndLeavesItAsItWas) {
    CommandHarness harness(environment());
    // Delta builds with and without an inventory are both refused, so the inventory plays no part
    // in the refusal.
    const fs::path inventory = inventory_holding({core_});
    const fs::path downloads = work / "Downloads";
    test::write_text(downloads / "keep.txt", "mine");
    test::write_text(downloads / "photos" / "a.jpg", "jpeg");
    // A build that stopped after its download is ours to build again, but no bundle yet.
    const fs::path unfinished = work / "unfinished";
    test::write_text(unfinished / "docker-compose.yml", "services: {}\n");
    test::write_text(unfinished / "image-digests.tsv", "a/b:1\n");
    // A snapshot of the whole work tree, compared after every row.
    const auto before = test::tree_contents(work.path());
    // A refusal must come before any download.
    const size_t requests = server_->requests().size();

    // Download and patch builds use this refusal; compile_iso gives the manifest refusal below for
    // either folder.
    const std::string not_ours = fmt::format(
        "err: {} holds files that are not a bundle built here: move them away or choose an empty or earlier workspace",
        downloads.string());
    auto not_a_bundle = [](const fs::path& folder) {
        return fmt::format("err: {} is not a bundle built here (it holds no bundle-manifest.json): choose the "
                           "workspace of a finished build",
                           folder.string());
    };
    struct Row {
        const char* command;
        Json args;
        std::string answer;
    };
    const Row rows[] = {
        {"download_bundle", {{"version", "4.0.0"}, {"stagingDir", downloads.string()}, {"profiles", {"all"}}}, not_ours},
        {"build_delta_bundle",
         {{"version", "4.0.0"}, {"stagingDir", downloads.string()}, {"inventoryPath", inventory.string()}},
         not_ours},
        {"build_delta_bundle", {{"version", "4.0.0"}, {"stagingDir", downloads.string()}}, not_ours},
        {"compile_iso",
         {{"sourceDir", downloads.string()}, {"outputPath", (work / "a.iso").string()}, {"volumeLabel", "x"}},
         not_a_bundle(downloads)},
        {"compile_iso",
         {{"sourceDir", unfinished.string()}, {"outputPath", (work / "b.iso").string()}, {"volumeLabel", "x"}},
         not_a_bundle(unfinished)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.args.dump());
        // Each call gets a 60 second limit; no refusal should need the network or docker.
        EXPECT_EQ(answer_text(harness.call(row.command, row.args, 60s)), row.answer) << harness.log();
        EXPECT_EQ(test::tree_contents(work.path()), before);
    }
    // All five refusals together made no request to the server.
    EXPECT_EQ(server_->requests().size(), requests);
}

// Only a release that is really there replaces the last good bundle: whatever keeps the
// archive from coming leaves the workspace (and its checksums) as they were, and the
// same workspace builds again afterwards.
TEST_F(BundleBuilds, AFailedBuildLeavesTheLastGoodBundleAndTheWorkspaceBuildsAgain) {
    CommandHarness harness(environment());
    // A proxy that requires credentials the build does not send, so it answers 407. The other
    // listener turns connections away, so the download cannot start.
    test::TinyProxy guarded(test::TinyProxy::Credentials{"op", "secret"});
    test::SilentListener refusing(test::SilentListener::Mode::refuses);
    const fs::path inventory = inventory_holding({core_});
    const fs::path staging = work / "workspace";
    const fs::path iso = work / "workspace-offline.iso";
    // A full build followed by mastering. A failed ASSERT returns from the lambda only, and the
    // test carries on to its checks.
    auto build_and_master = [&] {
        ASSERT_EQ(answer_text(harness.call("download_bundle",
                                           {{"version", "4.0.0"}, {"stagingDir", staging.string()}, {"profiles", {"all"}}},
                                           300s)),
                  R"(ok: "Success")")
            << harness.log();
        auto mastered = answer_text(harness.call(
            "compile_iso", {{"sourceDir", staging.string()}, {"outputPath", iso.string()}, {"volumeLabel", "4.0.0"}},
            300s));
        ASSERT_TRUE(mastered.starts_with("ok: ")) << mastered;
    };
    build_and_master();
    const auto names = test::names_in(staging);
    const auto before = test::tree_contents(staging);
    const std::string sums = test::read_text(staging / "SHA256SUMS");
    // Mastering replaced images.tar with images.tar.gz in the checksums, so this is the finished
    // workspace that a failure must leave alone.
    ASSERT_NE(sums.find("images.tar.gz"), std::string::npos) << sums;

    struct Row {
        const char* name;
        std::string version;
        std::optional<std::string> proxy;
        // Each row checks only the start of the answer, because the text after it depends on the
        // network error.
        std::string answer;  // a prefix of the answer
    };
    const Row rows[] = {
        {"a release not on the server", "7.7.7", std::nullopt, "err: Download failed with status: 404 Not Found"},
        {"a proxy that refuses the request", "4.0.0", guarded.url(),
         "err: Download failed with status: 407 Proxy Authentication Required"},
        {"a proxy out of reach", "4.0.0", refusing.url(""), "err: Failed to initiate download: "},
    };
    for (const auto& row : rows) {
        // Both build commands are tried for each failure. The patch build also gets an inventory,
        // so it also gets as far as the download.
        for (const char* command : {"download_bundle", "build_delta_bundle"}) {
            SCOPED_TRACE(fmt::format("{}, {}", command, row.name));
            Json args = {{"version", row.version}, {"stagingDir", staging.string()}, {"profiles", {"all"}}};
            if (std::string_view(command) == "build_delta_bundle") args["inventoryPath"] = inventory.string();
            if (row.proxy) args["proxy"] = *row.proxy;
            auto answer = answer_text(harness.call(command, args, 300s));
            EXPECT_TRUE(answer.starts_with(row.answer)) << answer;
            // The names, the checksum text and the full contents are each compared, so a failure
            // neither removes nor rewrites any file.
            EXPECT_EQ(test::names_in(staging), names);
            EXPECT_EQ(test::read_text(staging / "SHA256SUMS"), sums);
            EXPECT_EQ(test::tree_contents(staging), before);
        }
    }

    // The same workspace builds and masters again, and its checksums still verify.
    build_and_master();
    auto check = common::run_process(
        {.argv = {"sh", "-c", "cd \"$0\" && sha256sum -c --strict --quiet SHA256SUMS", staging.string()}});
    ASSERT_TRUE(check) << check.error();
    EXPECT_TRUE(check->status.success()) << check->stdout_bytes << check->stderr_bytes;
}

// Two builds into one folder would delete each other's files: while one runs, a second
// (of either kind, however the folder is written) is refused at once.
TEST_F(BundleBuilds, ASecondBuildIntoTheSameFolderIsRefusedWhileTheFirstRuns) {
    // Sends the archive in 256-byte chunks with 0.2 seconds between them, so the first build is
    // still downloading while the other calls are made.
    server_->set("/releases/4.0.0/orvane-bundle-4.0.0.tar.gz", {.chunk_size = 256, .delay_seconds = 0.2});
    CommandHarness harness(environment());
    harness.send(Json{{"listen", "download-progress"}, {"on", true}});
    const fs::path staging = work / "busy";
    // Sent without waiting for its answer, so the harness can take more calls while this one runs.
    harness.send(Json{{"id", "first"},
                      {"cmd", "download_bundle"},
                      {"args", {{"version", "4.0.0"}, {"stagingDir", staging.string()}, {"profiles", Json::array()}}}});
    // The first build is past its docker check and downloading.
    ASSERT_TRUE(harness.wait_lines([](const std::string& l) { return l.find(R"("status":"downloading")") != std::string::npos; },
                                   2, 60s))
        << harness.log();

    // The same folder spelled as "staging/./" with a trailing slash. The refusal still names the
    // plain path, so builds are matched by the normalised folder.
    const std::string again = (staging / ".").string() + "/";
    EXPECT_EQ(answer_text(harness.call("download_bundle",
                                       {{"version", "4.0.0"}, {"stagingDir", again}, {"profiles", Json::array()}}, 10s)),
              "err: A build is already running in " + staging.string());
    // A patch build with no inventory or profiles is refused by the same check as a full build.
    EXPECT_EQ(answer_text(harness.call("build_delta_bundle", {{"version", "4.0.0"}, {"stagingDir", staging.string()}},
                                       10s)),
              "err: A build is already running in " + staging.string());
    // Lifts the slowdown so the first build can finish; it must still succeed after the refused
    // calls.
    server_->clear_switches();
    EXPECT_EQ(answer_text(harness.wait_answer("first", 300s)), R"(ok: "Success")") << harness.log();
}

// Mastering compresses images.tar and rewrites SHA256SUMS: in a copy of the workspace,
// which takes the workspace's place with the ISO. A program killed while the ISO tool
// runs leaves the workspace as the build left it (its checksums still check) and its
// tool does not run on; the next mastering removes what was left and succeeds.
TEST_F(BundleBuilds, CompileIsoKilledHalfwayLeavesTheWorkspaceAsItWasAndMastersNextTime) {
    // The first harness lives only in its block, so the workspace is built by a program that has
    // already exited.
    const fs::path staging = work / "workspace";
    const fs::path iso = work / "offline.iso";
    {
        CommandHarness harness(environment());
        ASSERT_EQ(answer_text(harness.call("download_bundle",
                                           {{"version", "4.0.0"}, {"stagingDir", staging.string()}, {"profiles", {"all"}}},
                                           300s)),
                  R"(ok: "Success")")
            << harness.log();
    }
    // A snapshot of the workspace as the build left it, with images.tar not yet compressed.
    const auto built = test::tree_contents(staging);
    ASSERT_TRUE(fs::exists(staging / "images.tar"));
    const Json compile = {{"sourceDir", staging.string()}, {"outputPath", iso.string()}, {"volumeLabel", "4.0.0"}};

    // An ISO tool that says where it runs and then hangs.
    const fs::path tools = work / "tools";
    const fs::path mastering = work / "mastering.pid";
    // The fake tool exits at once when called without arguments. Otherwise it writes its own pid
    // and becomes `sleep 60` through exec, so the pid it wrote is the process still running.
    test::write_text(tools / "xorriso",
                     fmt::format("#!/bin/sh\n[ \"$#\" -eq 0 ] && exit 0\necho $$ > '{}'\nexec sleep 60\n", mastering.string()));
    // The script must be executable to be found and run through PATH.
    fs::permissions(tools / "xorriso", fs::perms(0755));
    auto hanging = environment();
    // Putting the tools folder first in PATH makes this script the xorriso that mastering finds.
    hanging["PATH"] = tools.string() + ":" + hanging["PATH"];
    pid_t tool = -1;
    {
        CommandHarness harness(hanging);
        harness.send(Json{{"id", "iso"}, {"cmd", "compile_iso"}, {"args", compile}});
        // The pid file is written only once mastering is running the tool, and it is empty until
        // echo has written to it.
        ASSERT_TRUE(test::wait_until([&] { return fs::exists(mastering) && fs::file_size(mastering) > 0; }, 120s))
            << harness.log();
        // The program is killed with SIGKILL, so none of its own cleanup can run.
        tool = std::stoi(test::read_text(mastering));
        ::kill(harness.pid(), SIGKILL);
    }
    // Signal 0 only probes the process; kill returns non-zero once the tool is gone. The tool must
    // end within 10 seconds once the program is killed, well before its 60-second sleep would run
    // out.
    EXPECT_TRUE(test::wait_until([&] { return kill(tool, 0) != 0; }, 10s)) << "the ISO tool outlived the program";
    // The workspace has its exact contents from before mastering, images.tar included.
    EXPECT_EQ(test::tree_contents(staging), built);
    auto check = common::run_process(
        {.argv = {"sh", "-c", "cd \"$0\" && sha256sum -c --strict --quiet SHA256SUMS", staging.string()}});
    ASSERT_TRUE(check) << check.error();
    EXPECT_TRUE(check->status.success()) << check->stdout_bytes << check->stderr_bytes;
    // No ISO appears at the output path.
    EXPECT_FALSE(fs::exists(iso));

    // A new program with the real PATH masters the same workspace.
    CommandHarness harness(environment());
    auto mastered = answer_text(harness.call("compile_iso", compile, 300s));
    EXPECT_TRUE(mastered.starts_with("ok: ")) << mastered << harness.log();
    // This time the workspace holds the compressed images and not the plain tar.
    EXPECT_FALSE(fs::exists(staging / "images.tar"));
    EXPECT_TRUE(fs::exists(staging / "images.tar.gz"));
    // The work folder holds only these four names, so whatever the killed mastering left beside
    // the workspace has been removed.
    EXPECT_EQ(test::names_in(work.path()), (std::set<std::string>{"workspace", "offline.iso", "tools", "mastering.pid"}))
        << "what the killed mastering left is gone";
}

}  // namespace
}  // namespace baydock::commands
