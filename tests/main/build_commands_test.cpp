/*
 * Tests the build commands through a command harness that takes a command name with JSON arguments
 * and returns an answer read as "ok: ..." or "err: ...". It also calls compile_iso directly where
 * the test needs the error value itself. load_inventory is checked against inventories written
 * into a TempDir, and compile_iso against config-only and full bundle folders; the resulting ISO
 * is read back with xorriso. Locks taken with NameLock on the bundle folder or on the ISO path
 * make compile_iso refuse, and the test checks that these refusals touch nothing.
 */
#include "main/commands/build_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "common/name_lock.hpp"
#include "common/process.hpp"
#include "main/harness/harness_client.hpp"
#include "support/test_support.hpp"

namespace baydock::commands {
namespace {

using test::answer_text;
using test::CommandHarness;
using test::Json;
using test::TempDir;
using test::write_text;
namespace fs = std::filesystem;

// Builds an inventory document as text. version and preferences go in verbatim, and preferences is
// raw JSON, so a caller can pass duplicate keys. images sets how many entries are listed; only the
// first has no leading comma, so images=2 gives two objects, for app0 with id "sha256:0" and for
// app1 with id "sha256:1".
std::string inventory(const std::string& version, const std::string& preferences, int images) {
    std::string list;
    for (int i = 0; i < images; ++i)
        list += fmt::format(R"({}{{"ref":"registry.example/app{}:1","repo_digests":[],"id":"sha256:{}"}})",
                            i ? "," : "", i, i);
    // Doubled braces are literal braces in fmt. The profile lists and the version fixed here are
    // what the expected load_inventory answers echo back.
    return fmt::format(R"({{"schema_version":1,"kind":"ov-offline-inventory","generated_at":"2024-05-01T00:00:00Z",)"
                       R"("version":"{}","compose_profiles":["analytics","base"],"effective_profiles":["reports"],)"
                       R"("preferences":{},"images":[{}]}})",
                       version, preferences, list);
}

// The expected answers show the rules. The path is trimmed, so blanks and a newline around it
// still find the file, but the version keeps its blanks. storage false reads "disabled", while
// true or no storage key reads "enabled". image_count is the number of image entries, 0 included.
TEST(LoadInventory, SummarisesTheInventoryWithItsKeysInOrder) {
    TempDir tmp;
    // The preferences hold the same false storage key twice; the answer still reads "disabled".
    write_text(tmp / "off.json", inventory(" 1.4.2 ", R"({"storage":false,"storage":false})", 3));
    write_text(tmp / "on.json", inventory("1.4.2", R"({"storage":true})", 0));
    // The preferences lack a storage key altogether, which the "no storage preference" row expects
    // to read as enabled.
    write_text(tmp / "absent.json", inventory("1.4.2", R"({"analytics":false})", 1));
    // This file holds nothing but a wrong kind. It is checked after the table, and only by prefix,
    // because the refusal may go on past the quoted text.
    write_text(tmp / "wrong-kind.json", R"({"kind":"something-else"})");
    CommandHarness harness;
    struct Row {
        const char* name;
        std::string path;
        std::string answer;
    };
    // Each row's path is passed unchanged as the "path" argument. The missing-file row expects the
    // OS error text with its errno 2.
    const Row rows[] = {
        {"storage false, blanks around the path and the version kept",
         "  " + (tmp / "off.json").string() + " \n",
         R"(ok: {"version":" 1.4.2 ","compose_profiles":["analytics","base"],"effective_profiles":["reports"],)"
         R"("storage":"disabled","image_count":3})"},
        {"storage true", (tmp / "on.json").string(),
         R"(ok: {"version":"1.4.2","compose_profiles":["analytics","base"],"effective_profiles":["reports"],)"
         R"("storage":"enabled","image_count":0})"},
        {"no storage preference", (tmp / "absent.json").string(),
         R"(ok: {"version":"1.4.2","compose_profiles":["analytics","base"],"effective_profiles":["reports"],)"
         R"("storage":"enabled","image_count":1})"},
        {"missing file", (tmp / "none.json").string(),
         fmt::format("err: Cannot read inventory {}: No such file or directory (os error 2)",
                     (tmp / "none.json").string())},
    };
    // SCOPED_TRACE labels any failed expectation with the row's name, so one loop can cover every
    // case.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(answer_text(harness.call("load_inventory", {{"path", row.path}})), row.answer);
    }
    // The answer must begin with the path and the kind refusal; the rest of the message is left
    // unchecked.
    auto wrong = answer_text(harness.call("load_inventory", {{"path", (tmp / "wrong-kind.json").string()}}));
    EXPECT_TRUE(wrong.starts_with(fmt::format("err: {}: this is not a ov offline inventory", (tmp / "wrong-kind.json").string())))
        << wrong;
}

// A config-only bundle as a patch build leaves it: no images to compress.
void write_config_only_bundle(const fs::path& dir) {
    // A manifest of kind config-only with an empty images list, so compile_iso has no images.tar
    // to look for.
    write_text(dir / "bundle-manifest.json",
               R"({"schema_version":1,"version":"1.4.2","kind":"config-only","profiles":[],"storage":"enabled",)"
               R"("images":[],"builder":{"name":"ov-baydock","version":"0.1.8"}})");
    // A compose file with no services is enough for mastering. The test expects SHA256SUMS only on
    // the medium, so compile_iso writes it.
    write_text(dir / "docker-compose.yml", "services: {}\n");
}

// The answer names the label actually used: "1.4.2" comes back as OV_OFFLINE_1_4_2, so mastering
// adds the prefix and turns the dots into underscores.
TEST(CompileIso, MastersTheFolderWithTheNormalisedLabelNamedInTheAnswer) {
    TempDir tmp;
    write_config_only_bundle(tmp / "bundle");
    CommandHarness harness;
    const std::string iso = (tmp / "out.iso").string();
    auto answer = harness.call("compile_iso", {{"sourceDir", (tmp / "bundle").string()},
                                               {"outputPath", iso},
                                               {"volumeLabel", "1.4.2"}});
    EXPECT_EQ(answer_text(answer),
              fmt::format(R"(ok: "ISO compiled successfully at {} using xorriso with volume label OV_OFFLINE_1_4_2")",
                          iso));
    // The medium reads back with the label and the bundle's files.
    auto listing = common::run_process({.argv = {"xorriso", "-indev", iso, "-pvd_info", "-find", "/", "-type", "f"}});
    ASSERT_TRUE(listing) << listing.error();
    // xorriso may split what it reports between its two streams, so both are searched together.
    std::string all = listing->stdout_bytes + listing->stderr_bytes;
    EXPECT_NE(all.find("Volume Id    : OV_OFFLINE_1_4_2"), std::string::npos) << all;
    // SHA256SUMS was not in the folder the test wrote, so finding it on the medium shows that
    // mastering created it.
    EXPECT_NE(all.find("'/SHA256SUMS'"), std::string::npos) << all;
    EXPECT_NE(all.find("'/docker-compose.yml'"), std::string::npos) << all;
}

// The manifest is of kind full and lists one image, but the folder has no images.tar. compile_iso
// must refuse with the quoted text before any ISO file is created.
TEST(CompileIso, AFullBundleWithoutImagesIsRefusedWithTheMasteringText) {
    TempDir tmp;
    write_text(tmp / "bundle" / "bundle-manifest.json",
               R"({"schema_version":1,"version":"1.4.2","kind":"full","profiles":[],"storage":"enabled",)"
               R"("images":[{"ref":"a/b:1","digest":"sha256:00"}],"builder":{"name":"ov-baydock","version":"0.1.8"}})");
    CommandHarness harness;
    auto answer = harness.call("compile_iso", {{"sourceDir", (tmp / "bundle").string()},
                                               {"outputPath", (tmp / "out.iso").string()},
                                               {"volumeLabel", "x"}});
    EXPECT_EQ(answer_text(answer),
              fmt::format("err: images.tar is missing from {}: this bundle must contain its container images "
                          "(rebuild the Full Release with Docker available)",
                          (tmp / "bundle").string()));
    // The refusal comes before mastering starts, so no output file is left behind.
    EXPECT_FALSE(fs::exists(tmp / "out.iso"));
}

TEST(CompileIso, WaitsItsTurnLikeABuildOfTheSameFolderOrIso) {
    // Mastering compresses images.tar and rewrites SHA256SUMS for the folder that a build
    // (of this program or the command line) may be putting a bundle into, and writes an
    // ISO that a command-line build may be mastering.
    TempDir tmp;
    // Each row below holds one lock while compile_iso runs, then drops it when the iteration ends,
    // so the next row and the final mastering start free.
    write_config_only_bundle(tmp / "bundle");
    const std::string bundle = (tmp / "bundle").string();
    const std::string iso = (tmp / "out.iso").string();
    struct Row {
        fs::path held;
        std::string refusal;
    };
    // The refusal text names which lock was held. A held folder reads as a running build, and a
    // held ISO path reads as another writer.
    const Row rows[] = {
        {tmp / "bundle", fmt::format("A build is already running in {}", bundle)},
        {tmp / "out.iso", fmt::format("Another build is writing {}", iso)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.held.string());
        // The lock stays held as long as `building` lives, that is, for this iteration only.
        auto building = common::NameLock::acquire(row.held, "held by the test");
        ASSERT_TRUE(building) << building.error();
        // Called directly rather than through the harness, so the refusal is compared as the bare
        // error string.
        auto refused = compile_iso({.source_dir = bundle, .output_path = iso, .volume_label = "x"});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), row.refusal);
        // A refusal comes before any work starts: no checksums are written into the folder and no
        // ISO is written.
        EXPECT_FALSE(fs::exists(tmp / "bundle" / "SHA256SUMS"));
        EXPECT_FALSE(fs::exists(iso));
    }
    // An ISO inside the folder it is made of is refused before anything is touched.
    auto inside = compile_iso({.source_dir = bundle, .output_path = bundle + "/./media.iso", .volume_label = "x"});
    ASSERT_FALSE(inside);
    EXPECT_EQ(inside.error(), fmt::format("{}/./media.iso is inside the workspace {}: choose an ISO path outside it",
                                          bundle, bundle));
    EXPECT_FALSE(fs::exists(tmp / "bundle" / "SHA256SUMS"));

    // With no lock held and an outside path, the same call succeeds.
    auto mastered = compile_iso({.source_dir = bundle, .output_path = iso, .volume_label = "x"});
    ASSERT_TRUE(mastered) << mastered.error();
    // Its own locks ended with it.
    EXPECT_TRUE(common::NameLock::acquire(tmp / "bundle", "busy"));
    EXPECT_TRUE(common::NameLock::acquire(tmp / "out.iso", "busy"));
}

}  // namespace
}  // namespace baydock::commands
