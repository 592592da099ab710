/*
 * Checks how a bundle manifest is written to bundle-manifest.json and read back. The write cases
 * fix the exact pretty layout and JSON escaping, and the error text for a failed serialisation or
 * write. The round-trip case requires parse_bundle_manifest to return a record equal to the one
 * written. The read table feeds text straight to the parser without touching disk and pins down
 * the defaults, the handling of null and unknown members, and the positional array form. For each
 * refusal it also fixes the exact message, with its line and column. Each write case uses its own
 * fresh temporary folder.
 */
#include "bundle/manifest.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "support/test_support.hpp"

namespace baydock::bundle {
namespace {

using images::ManifestImage;

// Digests made of the sha256: prefix plus 64 repeated hex characters, told apart by their letter;
// they serve both as image digests and inside repo_digests.
const std::string kDigestA = "sha256:" + std::string(64, 'a');
const std::string kDigestB = "sha256:" + std::string(64, 'b');

// A delta record with two profiles, a profiles text, storage enabled and two images, one with two
// repo digests and one with none. Its written form must equal the stored
// delta-bundle-manifest.json, and it is also the first round-trip row.
BundleManifest patch_manifest() {
    auto m = new_bundle_manifest(
        "2.4.0", BundleKind::delta, {"analytics", "storage"}, "analytics,storage", StorageState::enabled,
        {ManifestImage{"registry.orvane.example/ov/api:2.4.0", kDigestA,
                       {"registry.orvane.example/ov/api@" + kDigestA, "mirror.example/ov/api@" + kDigestA}},
         ManifestImage{"seaweedfs/seaweedfs:3.59", kDigestB, {}}});
    // The constructor call is given no inventory version, so it is assigned afterwards; this
    // record thus covers a present inventory_version.
    m.inventory_version = "2.3.1";
    return m;
}

// A 4096-byte file of x is already in place, so an exact match with the expected file shows none
// of the old contents survive, not even as a tail after a shorter new manifest.
TEST(BundleManifestWrite, WritesThePrettyLayoutOverAnOlderFile) {
    test::TempDir dir;
    test::write_text(dir / "bundle-manifest.json", std::string(4096, 'x'));
    ASSERT_TRUE(write_bundle_manifest(dir.path(), patch_manifest()));
    EXPECT_EQ(test::read_text(dir / "bundle-manifest.json"),
              test::read_text(BAYDOCK_SOURCE_DIR "/tests/bundle/data/delta-bundle-manifest.json"));
}

TEST(BundleManifestWrite, LeavesOutAbsentMembersAndEscapesOnlyWhatJsonNeeds) {
    test::TempDir dir;
    auto m = new_bundle_manifest("1.0 \"q\" \\ / \u00e9\b\f\n\r\t\x01\x1f\x7f", BundleKind::config_only, {}, std::nullopt,
                                 StorageState::disabled, {});
    ASSERT_TRUE(write_bundle_manifest(dir.path(), m));
    // Absent optional texts are left out rather than written as null, while empty lists still
    // appear as []. config_only is spelled config-only. schema_version and the builder object
    // appear even though the call passes neither.
    EXPECT_EQ(test::read_text(dir / "bundle-manifest.json"),
              "{\n"
              "  \"schema_version\": 1,\n"
              "  \"version\": \"1.0 \\\"q\\\" \\\\ / \u00e9\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\",\n"
              "  \"kind\": \"config-only\",\n"
              "  \"profiles\": [],\n"
              "  \"storage\": \"disabled\",\n"
              "  \"images\": [],\n"
              "  \"builder\": {\n"
              "    \"name\": \"ov-baydock\",\n"
              "    \"version\": \"0.1.8\"\n"
              "  }\n"
              "}\n");
}

TEST(BundleManifestWrite, ReadsBackEqualRecords) {
    struct Row {
        const char* name;
        BundleManifest manifest;
    };
    auto with_inventory = new_bundle_manifest("3.0.0-rc.1", BundleKind::delta, {"all"}, "all", StorageState::enabled, {});
    // An empty inventory_version is present, not absent; the row checks that the empty string
    // survives the round trip instead of being dropped or turned into nothing.
    with_inventory.inventory_version = "";
    // Each row varies one aspect of the record: absent versus empty optional texts, each kind,
    // empty and non-empty image lists, and strings needing escapes. One row uses the plain digest
    // "d", which must round trip as it is.
    const Row rows[] = {
        {"patch bundle", patch_manifest()},
        {"configuration only", new_bundle_manifest("1", BundleKind::config_only, {}, std::nullopt, StorageState::disabled, {})},
        {"no profiles text", new_bundle_manifest("1", BundleKind::full, {"a"}, std::nullopt, StorageState::enabled,
                                                 {ManifestImage{"r", kDigestA, {"x@" + kDigestA}}})},
        {"empty profiles text and inventory version", with_inventory},
        {"texts with escapes", new_bundle_manifest("\u00e9\"\\\n\x01", BundleKind::full, {"p\tq"}, "none", StorageState::disabled,
                                                   {ManifestImage{"r/\u00e9", "d", {}}})},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir dir;
        ASSERT_TRUE(write_bundle_manifest(dir.path(), row.manifest));
        // The file is read back as text and parsed, so the check covers the writer and the reader
        // together.
        auto read = parse_bundle_manifest(test::read_text(dir / "bundle-manifest.json"));
        ASSERT_TRUE(read) << read.error();
        // The whole record is compared, so a member the writer drops or the reader defaults
        // differently fails the row.
        EXPECT_EQ(*read, row.manifest);
    }
}

TEST(BundleManifestWrite, ReportsSerialiseAndWriteFailuresByFileName) {
    test::TempDir dir;
    // The ref starts with byte 0xFF, which can never appear in valid UTF-8, so serialisation
    // fails.
    auto bad = new_bundle_manifest("1", BundleKind::full, {}, std::nullopt, StorageState::enabled, {ManifestImage{"\xFFref", "d", {}}});
    // The message is the file name prefix followed by the JSON library's exception text, kept
    // verbatim.
    EXPECT_EQ(write_bundle_manifest(dir.path(), bad).error(),
              "Failed to serialize bundle-manifest.json: [json.exception.type_error.316] invalid UTF-8 byte at index "
              "0: 0xFF");
    // No file appears, so the write is not started when serialisation fails.
    EXPECT_FALSE(std::filesystem::exists(dir / "bundle-manifest.json"));

    auto good = new_bundle_manifest("1", BundleKind::full, {}, std::nullopt, StorageState::enabled, {});
    // The target folder is not created. The failure carries the OS text followed by the errno as
    // (os error 2).
    EXPECT_EQ(write_bundle_manifest(dir / "missing", good).error(),
              "Failed to write bundle-manifest.json: No such file or directory (os error 2)");
}

TEST(BundleManifestRead, AppliesEveryReadingRule) {
    const std::string builder = R"("builder": {"name": "ov-baydock", "version": "0.1.8"})";
    // base holds every required member but schema_version and has no trailing comma, so rows put
    // extra members in front of it. Its length fixes the column in the trailing-characters row.
    const std::string base = R"("version": "1", "kind": "full", "profiles": [], "storage": "disabled", "images": [], )" + builder;
    using Check = std::function<void(const BundleManifest&)>;
    struct Row {
        const char* name;
        std::string text;
        std::optional<std::string> error;
        // Success rows without a check pass on parsing alone.
        Check check = [](const BundleManifest&) {};
    };
    // The refusals pin these rules down. A missing field is reported at the closing brace of its
    // object, and the first one in declaration order comes first, so kind before storage and name
    // before version. A duplicate key is refused even with an equal value. Null counts as absent
    // only for the optional texts, not for a required text or repo_digests. schema_version must
    // fit an unsigned 32-bit integer. Any text after the document is refused.
    const Row rows[] = {
        {"without schema_version reads schema 1", "{" + base + "}", std::nullopt,
         [](const BundleManifest& m) {
             // A missing schema_version reads as 1 rather than failing, and the builder comes from
             // base.
             EXPECT_EQ(m.schema_version, 1u);
             EXPECT_FALSE(m.profiles_spec);
             EXPECT_FALSE(m.inventory_version);
             EXPECT_EQ(m.builder, (ManifestBuilder{"ov-baydock", "0.1.8"}));
         }},
        {"a newer schema_version is not refused", R"({"schema_version": 7, )" + base + "}", std::nullopt,
         [](const BundleManifest& m) { EXPECT_EQ(m.schema_version, 7u); }},
        {"null optional texts read as absent",
         R"({"profiles_spec": null, "inventory_version": null, )" + base + "}", std::nullopt,
         [](const BundleManifest& m) {
             EXPECT_FALSE(m.profiles_spec);
             EXPECT_FALSE(m.inventory_version);
         }},
        {"unknown members of any type are skipped everywhere",
         R"({"x": "t", "y": {"z": [1, null]}, "version": "1", "kind": "full", "profiles": ["a"], "storage": "enabled",
             "images": [{"ref": "r", "size": 5, "digest": "d"}],
             "builder": {"name": "n", "extra": {}, "version": "v"}, "z": -1.5})",
         std::nullopt,
         [](const BundleManifest& m) {
             // Unknown members are skipped at the top level and inside images and builder alike,
             // whatever their type: text, object, array with null, or a negative fraction.
             EXPECT_EQ(m.profiles, std::vector<std::string>{"a"});
             EXPECT_EQ(m.images, (std::vector<ManifestImage>{{"r", "d", {}}}));
             EXPECT_EQ(m.builder, (ManifestBuilder{"n", "v"}));
         }},
        {"positional arrays for every record",
         R"([1, "1", "full", [], null, "disabled", [["r", "d"], ["s", "e", ["s@e"]]], ["n", "v"]])", std::nullopt,
         [](const BundleManifest& m) {
             // Eight elements are accepted even though the too-short message names nine, so
             // trailing members may be left off. Likewise the image ["r","d"] reads with no
             // repo_digests, while ["r"] is refused with a message naming three.
             EXPECT_EQ(m.images, (std::vector<ManifestImage>{{"r", "d", {}}, {"s", "e", {"s@e"}}}));
             EXPECT_EQ(m.builder, (ManifestBuilder{"n", "v"}));
             EXPECT_FALSE(m.inventory_version);
         }},
        {"not an object", "true", "invalid type: boolean `true`, expected struct BundleManifest at line 1 column 4"},
        {"kind reported before storage",
         "{\"version\": \"1\", \"profiles\": [], \"images\": [],\n " + builder + "\n}",
         "missing field `kind` at line 3 column 1"},
        {"kind given twice with equal values", R"({"kind": "full", )" + base + "}",
         "duplicate field `kind` at line 1 column 39"},
        {"null for a required text", R"({"version": null, "kind": "full"})",
         "invalid type: null, expected a string at line 1 column 16"},
        {"negative schema_version", R"({"schema_version": -1})",
         "invalid value: integer `-1`, expected u32 at line 1 column 21"},
        {"schema_version beyond 32 bits", R"({"schema_version": 4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 29"},
        {"profiles_spec not a text", R"({"profiles_spec": ["a"]})",
         "invalid type: sequence, expected a string at line 1 column 18"},
        {"images not a list", R"({"images": {}})", "invalid type: map, expected a sequence at line 1 column 11"},
        {"builder not an object", R"({"builder": "ov-baydock"})",
         "invalid type: string \"ov-baydock\", expected struct ManifestBuilder at line 1 column 24"},
        {"builder without version", R"({"builder": {"name": "n"}})", "missing field `version` at line 1 column 25"},
        {"builder without either", R"({"builder": {}})", "missing field `name` at line 1 column 14"},
        {"image without digest", R"({"images": [{"ref": "r"}]})", "missing field `digest` at line 1 column 24"},
        {"image without either", R"({"images": [{"digest": "d"}]})", "missing field `ref` at line 1 column 27"},
        {"image repo_digests null", R"({"images": [{"ref": "r", "digest": "d", "repo_digests": null}]})",
         "invalid type: null, expected a sequence at line 1 column 60"},
        {"positional manifest too short", R"([1, "1", "full", [], null])",
         "invalid length 5, expected struct BundleManifest with 9 elements at line 1 column 26"},
        {"positional manifest too long", R"([1, "1", "full", [], null, "e", [], ["n", "v"], null, 0])",
         "invalid length 10, expected fewer elements in array at line 1 column 56"},
        {"positional builder too short", R"({"builder": ["n"]})",
         "invalid length 1, expected struct ManifestBuilder with 2 elements at line 1 column 17"},
        {"positional image too short", R"({"images": [["r"]]})",
         "invalid length 1, expected struct ManifestImage with 3 elements at line 1 column 17"},
        {"second document", "{" + base + "} {}", "trailing characters at line 1 column 142"},
    };
    // Errors are compared as whole strings, line and column included, so a change in where the
    // parser stops changes the expected text.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto m = parse_bundle_manifest(row.text);
        if (row.error) {
            ASSERT_FALSE(m);
            EXPECT_EQ(m.error(), *row.error);
        } else {
            ASSERT_TRUE(m) << m.error();
            row.check(*m);
        }
    }
}

}  // namespace
}  // namespace baydock::bundle
