// Building, serialising and writing the result document, and its artifact list.
#include "cli/build_result.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "bundle/layout.hpp"
#include "common/fs.hpp"
#include "common/os_error.hpp"
#include "common/sha256.hpp"
#include "common/staged_file.hpp"

namespace baydock::cli {
namespace fs = std::filesystem;
using common::json::Ordered;

namespace {

// Gives JSON null for an absent text, so the key is still written and a reader can tell "none"
// from an empty string.
Ordered optional_text(const std::optional<std::string>& text) {
    return text ? Ordered(*text) : Ordered(nullptr);
}

// Always an array: an empty vector gives [] rather than null.
Ordered text_list(const std::vector<std::string>& texts) {
    Ordered array = Ordered::array();
    for (const auto& text : texts) array.push_back(text);
    return array;
}

// Follows symbolic links, and any failure, a permission error included, counts as "not there";
// collect_artifacts uses it to choose which optional files to list.
bool can_stat(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// An empty `out` gives the relative path "layout", under the working folder.
fs::path layout_folder(const BuildOptions& options) {
    return fs::path(options.out) / "layout";
}

// The status stays at its default "error", so a document made only from this reports failure; a
// successful run must set the status to "ok" itself.
BuildResult new_build_result(const BuildOptions& options) {
    BuildResult result;
    result.mode = options.delta ? BuildMode::delta : BuildMode::full;
    result.format = options.iso ? OutputFormat::iso : OutputFormat::folder;
    result.requested_version = options.version;
    result.layout_dir = layout_folder(options).string();
    return result;
}

// Keys go in the order they are inserted, matching BuildResult's field order; "error" is null
// unless the result carries a failure, and the two enums become the words "delta"/"full" and
// "iso"/"folder".
Ordered to_json(const BuildResult& result) {
    Ordered builder = Ordered::object();
    builder["name"] = result.builder.name;
    builder["version"] = result.builder.version;
    builder["interface"] = result.builder.interface;

    Ordered artifacts = Ordered::array();
    for (const auto& artifact : result.artifacts) {
        Ordered entry = Ordered::object();
        entry["role"] = artifact.role;
        entry["path"] = artifact.path;
        entry["bytes"] = artifact.bytes;
        entry["sha256"] = artifact.sha256;
        artifacts.push_back(std::move(entry));
    }

    Ordered error = nullptr;
    if (result.error) {
        error = Ordered::object();
        error["exit_code"] = result.error->exit_code;
        error["message"] = result.error->message;
    }

    Ordered doc = Ordered::object();
    doc["schema"] = result.schema;
    doc["status"] = result.status;
    doc["builder"] = std::move(builder);
    doc["mode"] = result.mode == BuildMode::delta ? "delta" : "full";
    doc["format"] = result.format == OutputFormat::iso ? "iso" : "folder";
    doc["requested_version"] = result.requested_version;
    doc["version"] = optional_text(result.version);
    doc["kind"] = optional_text(result.kind);
    doc["fallback_full"] = result.fallback_full;
    doc["profiles"] = text_list(result.profiles);
    doc["storage"] = optional_text(result.storage);
    doc["images_total"] = result.images_total;
    doc["images_packed"] = result.images_packed;
    doc["layout_dir"] = result.layout_dir;
    doc["iso_path"] = optional_text(result.iso_path);
    doc["artifacts"] = std::move(artifacts);
    doc["warnings"] = text_list(result.warnings);
    doc["message"] = result.message;
    doc["error"] = std::move(error);
    return doc;
}

std::string result_text(const BuildResult& result) {
    Ordered doc = to_json(result);
    if (auto text = common::json::to_pretty_text(doc)) return std::move(*text);
    // Only a text that is not UTF-8 (a failure message carrying foreign bytes) gets here;
    // the document must still be written, so such bytes become U+FFFD.
    return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// The file is read from the same path it is named by.
Result<BuildArtifact> describe_artifact(std::string_view role, const fs::path& path, common::FileDigests& known) {
    return describe_artifact(role, path, path, known);
}

Result<BuildArtifact> describe_artifact(std::string_view role, const fs::path& on_disk, const fs::path& path,
                                        common::FileDigests& known) {
    // The size comes from stat, which follows a link to its target, before the file is opened and
    // hashed.
    struct stat st {};
    if (::stat(on_disk.c_str(), &st) != 0)
        return fail(fmt::format("Cannot stat {}: {}", path.string(), common::last_os_error()));
    BuildArtifact artifact;
    artifact.role = std::string(role);
    artifact.path = path.string();
    artifact.bytes = static_cast<uint64_t>(st.st_size);
    auto file = common::InputFile::open(on_disk);
    if (!file) return fail(file.error());
    // May return a digest from `known` rather than reading the file again.
    auto digest = common::sha256_of_file(*file, known);
    if (!digest) return fail(digest.error());
    artifact.sha256 = std::move(*digest);
    return artifact;
}

// For a build already in place: each file is read where it is named.
Result<std::vector<BuildArtifact>> collect_artifacts(const fs::path& layout_dir, const std::optional<fs::path>& iso,
                                                     common::FileDigests& known) {
    return collect_artifacts(ArtifactPlaces{layout_dir, layout_dir, iso, iso}, known);
}

// Entries come in a fixed order (manifest, images, checksums, ISO), and the `add` helper stops the
// list at the first file that cannot be described.
Result<std::vector<BuildArtifact>> collect_artifacts(const ArtifactPlaces& places, common::FileDigests& known) {
    std::vector<BuildArtifact> artifacts;
    auto add = [&](std::string_view role, const fs::path& on_disk, const fs::path& path) -> Result<void> {
        auto artifact = describe_artifact(role, on_disk, path, known);
        if (!artifact) return fail(artifact.error());
        artifacts.push_back(std::move(*artifact));
        return {};
    };
    // Reads the file from the new bundle's own folder but records the name it takes under the
    // layout folder.
    auto bundle_file = [&](std::string_view role, std::string_view name) {
        return add(role, places.bundle_on_disk / name, places.bundle / name);
    };

    // The manifest is not checked for first, so a missing one fails the whole list.
    if (auto r = bundle_file("manifest", bundle::layout::kManifestFile); !r) return fail(r.error());
    // After mastering, the compressed archive is what the media carries.
    if (can_stat(places.bundle_on_disk / bundle::layout::kCompressedImagesArchive)) {
        if (auto r = bundle_file("images", bundle::layout::kCompressedImagesArchive); !r) return fail(r.error());
    } else if (can_stat(places.bundle_on_disk / bundle::layout::kImagesArchive)) {
        if (auto r = bundle_file("images", bundle::layout::kImagesArchive); !r) return fail(r.error());
    }
    // SHA256SUMS is listed only when it exists.
    if (can_stat(places.bundle_on_disk / bundle::layout::kChecksumsFile)) {
        if (auto r = bundle_file("checksums", bundle::layout::kChecksumsFile); !r) return fail(r.error());
    }
    if (places.iso) {
        // With no separate on-disk name, the ISO is read at the path it is listed under.
        if (auto r = add("iso", places.iso_on_disk.value_or(*places.iso), *places.iso); !r) return fail(r.error());
    }
    return artifacts;
}

// A --result-json path is used as given, even one that names no regular file.
fs::path result_file_path(const BuildOptions& options) {
    if (options.result_json) return fs::path(*options.result_json);
    return fs::path(options.out) / "result.json";
}

// Ends with a line feed, so callers write it to standard error as it is.
std::string result_file_warning(const fs::path& path, std::string_view error) {
    return fmt::format("warning: could not write {}: {}\n", path.string(), error);
}

// A failed write never fails the run: it only adds the warning line.
void write_result_file(const fs::path& path, std::string_view text, SharedStandardError& standard_error) {
    // Written beside its name and renamed: a reader never sees half a document.
    if (auto written = common::replace_file(path, text); !written)
        standard_error.write(result_file_warning(path, written.error()));
}

// The text is made once, so standard output and the file carry identical bytes; standard output is
// written first, whatever then happens to the file.
void write_result(const BuildResult& result, const BuildOptions& options, Writer& standard_output,
                  SharedStandardError& standard_error) {
    const std::string text = result_text(result);
    standard_output.write(text);
    write_result_file(result_file_path(options), text, standard_error);
}

}  // namespace baydock::cli
