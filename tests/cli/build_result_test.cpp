// The result document byte for byte, its artifact list, and how it is written.
#include "cli/build_result.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace baydock::cli {
namespace {

namespace fs = std::filesystem;

// SHA-256 of "abc" and of empty input.
const std::string kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

BuildOptions options_for(std::string out) {
    BuildOptions options;
    options.version = "0.8.6.29";
    options.out = std::move(out);
    options.profiles = {"all"};
    options.iso = true;
    return options;
}

TEST(BuildResult, FailedRunDocumentIsExact) {
    // A fresh result holds only the request. Status is error, mode and format come from the
    // options, every value a build would report is null, counts are zero and lists are empty;
    // profiles stays [] even though the options ask for all.
    BuildResult result = new_build_result(options_for("out"));
    const std::string message = "No ISO creation tool found (install xorriso, genisoimage, or mkisofs)";
    result.message = message;
    // The failure fills the error object with its exit code and message. The top-level message is
    // a separate member, set on its own.
    result.error = BuildFailure{4, message};
    // Members come in a fixed order with two-space indentation and a final newline.
    // requested_version is the option, while version stays null until a build reports one.
    EXPECT_EQ(result_text(result), R"json({
  "schema": "ov-baydock-build-result/v1",
  "status": "error",
  "builder": {
    "name": "ov-baydock",
    "version": "0.1.8",
    "interface": "cli"
  },
  "mode": "full",
  "format": "iso",
  "requested_version": "0.8.6.29",
  "version": null,
  "kind": null,
  "fallback_full": false,
  "profiles": [],
  "storage": null,
  "images_total": 0,
  "images_packed": 0,
  "layout_dir": "out/layout",
  "iso_path": null,
  "artifacts": [],
  "warnings": [],
  "message": "No ISO creation tool found (install xorriso, genisoimage, or mkisofs)",
  "error": {
    "exit_code": 4,
    "message": "No ISO creation tool found (install xorriso, genisoimage, or mkisofs)"
  }
}
)json");
}

TEST(BuildResult, CompletedRunDocumentListsValuesAndEscapesOnlyWhatJsonRequires) {
    BuildOptions options = options_for("o");
    options.delta = true;
    options.iso = false;
    // Delta without ISO gives mode delta and format folder; iso_path and error stay null.
    BuildResult result = new_build_result(options);
    result.status = "ok";
    result.version = "0.8.6.30";
    result.kind = "delta";
    result.profiles = {"analytics", "storage"};
    result.storage = "enabled";
    result.images_total = 5;
    result.images_packed = 2;
    // An artifact is written with its members in the order role, path, bytes, sha256.
    result.artifacts = {{"manifest", "o/layout/bundle-manifest.json", 3, kAbc}};
    result.warnings = {"tab\there \"q\" back\\slash \x01 \x1f caf\u00e9 a/b"};
    result.message = "Delta bundle: 2 of 5 required images packed into images.tar (3 already on the appliance).";
    EXPECT_EQ(result_text(result), R"json({
  "schema": "ov-baydock-build-result/v1",
  "status": "ok",
  "builder": {
    "name": "ov-baydock",
    "version": "0.1.8",
    "interface": "cli"
  },
  "mode": "delta",
  "format": "folder",
  "requested_version": "0.8.6.29",
  "version": "0.8.6.30",
  "kind": "delta",
  "fallback_full": false,
  "profiles": [
    "analytics",
    "storage"
  ],
  "storage": "enabled",
  "images_total": 5,
  "images_packed": 2,
  "layout_dir": "o/layout",
  "iso_path": null,
  "artifacts": [
    {
      "role": "manifest",
      "path": "o/layout/bundle-manifest.json",
      "bytes": 3,
      "sha256": "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"
    }
  ],
  "warnings": [
    "tab\there \"q\" back\\slash \u0001 \u001f café a/b"
  ],
  "message": "Delta bundle: 2 of 5 required images packed into images.tar (3 already on the appliance).",
  "error": null
}
)json");
}

TEST(BuildResult, LayoutFolderJoinsTheOutputFolder) {
    // layout_dir joins layout onto out as a path. An empty out gives a bare relative layout, a
    // trailing slash is not doubled, and an absolute out stays absolute.
    EXPECT_EQ(new_build_result(options_for("")).layout_dir, "layout");
    EXPECT_EQ(new_build_result(options_for("a/b/")).layout_dir, "a/b/layout");
    EXPECT_EQ(new_build_result(options_for("/abs")).layout_dir, "/abs/layout");
}

TEST(CollectArtifacts, ListsWhatTheBundleHoldsInOrder) {
    struct Row {
        const char* name;
        std::vector<std::string> files;  // in the layout folder, each holding "abc"
        bool iso;
        std::vector<std::string> roles_and_names;
    };
    // Only known names are listed, in the order manifest, images, checksums, iso.
    // docker-compose.yml is skipped, and when both archives exist only images.tar.gz appears.
    const Row rows[] = {
        {"folder build", {"bundle-manifest.json", "images.tar", "docker-compose.yml"}, false,
         {"manifest bundle-manifest.json", "images images.tar"}},
        {"compressed archive wins", {"bundle-manifest.json", "images.tar", "images.tar.gz", "SHA256SUMS"}, true,
         {"manifest bundle-manifest.json", "images images.tar.gz", "checksums SHA256SUMS", "iso ov.iso"}},
        {"config-only bundle", {"bundle-manifest.json"}, false, {"manifest bundle-manifest.json"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir dir;
        fs::path layout = dir / "layout";
        fs::create_directories(layout);
        // Every layout file then has 3 bytes and digest kAbc, while the empty ISO gives 0 bytes
        // and kEmpty; these are the values checked below.
        for (const auto& name : row.files) test::write_text(layout / name, "abc");
        std::optional<fs::path> iso;
        if (row.iso) {
            iso = dir / "ov.iso";
            test::write_text(*iso, "");
        }
        // An empty digest cache forces every file to be read and hashed.
        common::FileDigests none;
        auto artifacts = collect_artifacts(layout, iso, none);
        ASSERT_TRUE(artifacts.has_value()) << artifacts.error();
        std::vector<std::string> seen;
        for (const auto& a : *artifacts) {
            // Only the file name is compared here because paths carry the temporary folder; the
            // full path is checked next.
            seen.push_back(a.role + " " + fs::path(a.path).filename().string());
            bool is_iso = a.role == "iso";
            EXPECT_EQ(a.path, is_iso ? iso->string() : (layout / fs::path(a.path).filename()).string());
            EXPECT_EQ(a.bytes, is_iso ? 0u : 3u);
            EXPECT_EQ(a.sha256, is_iso ? kEmpty : kAbc);
        }
        EXPECT_EQ(seen, row.roles_and_names);
    }
}

TEST(CollectArtifacts, FailsOnAMissingManifestOrAFileThatCannotBeSummed) {
    test::TempDir dir;
    fs::path layout = dir / "layout";
    fs::create_directories(layout);
    common::FileDigests none;
    // With no bundle-manifest.json the call fails, and the error names the full path and the OS
    // error.
    auto missing = collect_artifacts(layout, std::nullopt, none);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(),
              fmt::format("Cannot stat {}/bundle-manifest.json: No such file or directory (os error 2)", layout.string()));

    // A folder where the archive should be: it exists, but reading it fails.
    test::write_text(layout / "bundle-manifest.json", "abc");
    fs::create_directories(layout / "images.tar");
    auto unreadable = collect_artifacts(layout, std::nullopt, none);
    ASSERT_FALSE(unreadable.has_value());
    // This read error carries no file name, unlike the stat errors.
    EXPECT_EQ(unreadable.error(), "Is a directory (os error 21)");

    fs::remove(layout / "images.tar");
    // An ISO path that is passed but does not exist fails just like a missing manifest.
    auto no_iso = collect_artifacts(layout, dir / "absent.iso", none);
    ASSERT_FALSE(no_iso.has_value());
    EXPECT_EQ(no_iso.error(),
              fmt::format("Cannot stat {}/absent.iso: No such file or directory (os error 2)", dir.path().string()));
}

TEST(CollectArtifacts, TakesADigestTheBuildAlreadyHasOnlyForTheFileAsItWasHashed) {
    test::TempDir dir;
    fs::path layout = dir / "layout";
    fs::create_directories(layout);
    test::write_text(layout / "bundle-manifest.json", "abc");
    test::write_text(layout / "images.tar.gz", "abc");
    // Digests no reading of these files could give: seen in the list, they were not read.
    const std::string taken(64, '1');
    common::FileDigests known;
    // Each file's stat data is stored with the made-up digest, so a listed digest shows whether
    // the cache was used instead of a read.
    for (const char* name : {"bundle-manifest.json", "images.tar.gz"}) {
        struct stat st {};
        ASSERT_EQ(::stat((layout / name).c_str(), &st), 0);
        known.remember(st, taken);
    }
    auto artifacts = collect_artifacts(layout, std::nullopt, known);
    ASSERT_TRUE(artifacts.has_value()) << artifacts.error();
    ASSERT_EQ(artifacts->size(), 2u);
    EXPECT_EQ((*artifacts)[0].sha256, taken);
    EXPECT_EQ((*artifacts)[1].sha256, taken);

    // Changed since (another size), or replaced by another file of the same size: read.
    test::write_text(layout / "bundle-manifest.json", "abcd");
    test::write_text(dir / "replacement", "abc");
    fs::rename(dir / "replacement", layout / "images.tar.gz");
    artifacts = collect_artifacts(layout, std::nullopt, known);
    ASSERT_TRUE(artifacts.has_value()) << artifacts.error();
    // The manifest digest must be the one of its new four-byte contents and the archive's must be
    // kAbc, so neither came from the cache.
    EXPECT_EQ((*artifacts)[0].sha256, "88d4266fd4e6338d13b845fcf289579d209c897823b9217da3e161936f031589");
    EXPECT_EQ((*artifacts)[1].sha256, kAbc);
}

// Standard output is captured directly. Standard error goes through a SharedStandardError that
// owns its writer; err_text keeps a plain pointer to that writer, valid while err lives.
struct Outputs {
    StringWriter out;
    StringWriter* err_text = nullptr;
    std::shared_ptr<SharedStandardError> err;

    Outputs() {
        auto writer = std::make_unique<StringWriter>();
        // The pointer is taken before the unique_ptr is moved away, after which it can no longer
        // be reached.
        err_text = writer.get();
        err = std::make_shared<SharedStandardError>(std::move(writer));
    }
};

TEST(WriteResult, SameBytesToStandardOutputAndTheFile) {
    struct Row {
        const char* name;
        std::optional<std::string> result_json;  // relative to the temporary folder
        std::string expected_file;
    };
    const Row rows[] = {
        {"default file in the output folder", std::nullopt, "out/result.json"},
        {"chosen file in folders that do not exist yet", "deep/er/r.json", "deep/er/r.json"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir dir;
        BuildOptions options = options_for((dir / "out").string());
        // The path lies under the temporary folder, and its parent folders do not exist yet, so
        // write_result must create them.
        if (row.result_json) options.result_json = (dir / *row.result_json).string();
        // The default result.json goes into out, which already exists here.
        fs::create_directories(dir / "out");
        BuildResult result = new_build_result(options);
        result.message = "m";
        result.error = BuildFailure{1, "m"};
        Outputs io;
        write_result(result, options, io.out, *io.err);
        EXPECT_EQ(io.out.text(), result_text(result));
        // Standard output ends in the same final newline result_text gives.
        EXPECT_EQ(io.out.text().back(), '\n');
        EXPECT_EQ(test::read_text(dir / row.expected_file), io.out.text());
        // A successful write leaves standard error empty.
        EXPECT_EQ(io.err_text->text(), "");
    }
}

TEST(WriteResult, AFileThatCannotBeWrittenIsOnlyAWarning) {
    test::TempDir dir;
    test::write_text(dir / "plain", "x");
    BuildOptions options = options_for((dir / "out").string());
    // plain is a file, so no folder can be created under it.
    options.result_json = (dir / "plain" / "r.json").string();
    BuildResult result = new_build_result(options);
    Outputs io;
    // The document still reaches standard output in full; only a warning line with the OS error
    // goes to standard error, and nothing is thrown.
    write_result(result, options, io.out, *io.err);
    EXPECT_EQ(io.out.text(), result_text(result));
    EXPECT_EQ(io.err_text->text(),
              fmt::format("warning: could not write {}/plain/r.json: Not a directory (os error 20)\n", dir.path().string()));
}

}  // namespace
}  // namespace baydock::cli
