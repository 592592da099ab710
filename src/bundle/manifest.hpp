// bundle-manifest.json: the record that says what a bundle folder is. It travels on the
// installation media, so its byte layout is an interface of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/layout.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "images/manifest_image.hpp"

namespace baydock::bundle {

inline constexpr uint32_t kBundleManifestSchemaVersion = 1;
inline constexpr std::string_view kBuilderName = "ov-baydock";  // both programs write this name

// What a bundle carries, and whether the appliance's storage profile is on. The code
// speaks in these; the texts ("full", "delta", "config-only"; "enabled", "disabled")
// exist only where a record is written (the manifest, the page's answers, result.json).
enum class BundleKind { full, delta, config_only };
enum class StorageState { enabled, disabled };
std::string_view to_text(BundleKind kind);
std::string_view to_text(StorageState storage);

// The program that built a bundle.
struct ManifestBuilder {
    std::string name;
    std::string version;

    bool operator==(const ManifestBuilder&) const = default;
};

// Fields in the order the writer emits them.
struct BundleManifest {
    uint32_t schema_version = kBundleManifestSchemaVersion;
    std::string version;                         // the resolved release version
    std::string kind;                            // to_text(BundleKind): a manifest read may hold another
    std::vector<std::string> profiles;           // in the order the caller passed them
    std::optional<std::string> profiles_spec;    // "all", "a,b" or "none"; absent when unknown
    std::string storage;                         // to_text(StorageState)
    std::vector<images::ManifestImage> images;   // empty for a configuration-only bundle
    ManifestBuilder builder;
    std::optional<std::string> inventory_version;  // set by the delta planning only

    bool operator==(const BundleManifest&) const = default;
};

// A manifest with schema 1, this program as the builder and no inventory version; a
// patch build sets `inventory_version` on the result before writing it.
BundleManifest new_bundle_manifest(std::string_view version, BundleKind kind, std::vector<std::string> profiles,
                                   std::optional<std::string> profiles_spec, StorageState storage,
                                   std::vector<images::ManifestImage> images);

// Writes `dir`/bundle-manifest.json (the folder must exist) in one whole-file write of
// the pretty layout: absent optional members and empty `repo_digests` are left out, one
// line feed ends the file. Nothing is written when the record cannot be serialised
// ("Failed to serialize bundle-manifest.json: {}"); a failed write is "Failed to write
// bundle-manifest.json: {}" and may leave a partial file.
[[nodiscard]] Result<void> write_bundle_manifest(const std::filesystem::path& dir, const BundleManifest& manifest);

// Reads a manifest text the caller has read; the error is the JSON reader's text with its
// position. `schema_version` defaults to 1 and is not judged here.
[[nodiscard]] Result<BundleManifest> parse_bundle_manifest(std::string_view text);

common::json::Decoded decode(const common::json::Value& v, ManifestBuilder& out);
common::json::Decoded decode(const common::json::Value& v, BundleManifest& out);

}  // namespace baydock::bundle
