// Writing and reading bundle-manifest.json.
#include "bundle/manifest.hpp"

#include "common/version.hpp"

#include <fmt/format.h>

#include "common/fs.hpp"

namespace baydock::bundle {
namespace json = common::json;

namespace {

// An empty repo_digests list is left out of the image's record, not written as an empty array.
json::Ordered image_document(const images::ManifestImage& image) {
    json::Ordered o = json::Ordered::object();
    o["ref"] = image.ref;
    o["digest"] = image.digest;
    if (!image.repo_digests.empty()) o["repo_digests"] = image.repo_digests;
    return o;
}

// The ordered object keeps insertion order, so the order of these assignments is the member order
// of the file on the media; reordering them changes its bytes.
json::Ordered manifest_document(const BundleManifest& m) {
    json::Ordered doc = json::Ordered::object();
    doc["schema_version"] = m.schema_version;
    doc["version"] = m.version;
    doc["kind"] = m.kind;
    // profiles and images are always written as arrays, even when empty; the optional members
    // appear only when set.
    doc["profiles"] = json::Ordered::array();
    for (const auto& p : m.profiles) doc["profiles"].push_back(p);
    if (m.profiles_spec) doc["profiles_spec"] = *m.profiles_spec;
    doc["storage"] = m.storage;
    doc["images"] = json::Ordered::array();
    for (const auto& image : m.images) doc["images"].push_back(image_document(image));
    json::Ordered builder = json::Ordered::object();
    builder["name"] = m.builder.name;
    builder["version"] = m.builder.version;
    doc["builder"] = std::move(builder);
    if (m.inventory_version) doc["inventory_version"] = *m.inventory_version;
    return doc;
}

}  // namespace

// The switch covers each enumerator; the final return is reached only by a value outside the enum.
std::string_view to_text(BundleKind kind) {
    switch (kind) {
        case BundleKind::full: return "full";
        case BundleKind::delta: return "delta";
        case BundleKind::config_only: return "config-only";
    }
    return "full";
}

std::string_view to_text(StorageState storage) {
    // Any value other than disabled is written as "enabled".
    return storage == StorageState::disabled ? "disabled" : "enabled";
}

BundleManifest new_bundle_manifest(std::string_view version, BundleKind kind, std::vector<std::string> profiles,
                                   std::optional<std::string> profiles_spec, StorageState storage,
                                   std::vector<images::ManifestImage> images) {
    BundleManifest m;
    m.schema_version = kBundleManifestSchemaVersion;
    m.version = std::string(version);
    m.kind = std::string(to_text(kind));
    m.profiles = std::move(profiles);
    m.profiles_spec = std::move(profiles_spec);
    m.storage = std::string(to_text(storage));
    m.images = std::move(images);
    // The builder name is kBuilderName, the name layout's reuse check compares a read manifest
    // against.
    m.builder = ManifestBuilder{std::string(kBuilderName), std::string(common::kProgramVersion)};
    return m;
}

Result<void> write_bundle_manifest(const std::filesystem::path& dir, const BundleManifest& manifest) {
    // The whole text exists before the file is touched: a record that cannot be
    // serialised leaves no partial file behind.
    auto text = json::to_pretty_text(manifest_document(manifest));
    if (!text) return fail(fmt::format("Failed to serialize {}: {}", layout::kManifestFile, text.error()));
    if (auto w = common::write_file(dir / layout::kManifestFile, *text); !w)
        return fail(fmt::format("Failed to write {}: {}", layout::kManifestFile, w.error()));
    return {};
}

Result<BundleManifest> parse_bundle_manifest(std::string_view text) {
    // json::parse_as decodes through the decode overloads below.
    return json::parse_as<BundleManifest>(text);
}

json::Decoded decode(const json::Value& v, ManifestBuilder& out) {
    ManifestBuilder builder;
    const json::Field fields[] = {
        json::required("name", builder.name),
        json::required("version", builder.version),
    };
    // Both members are required, and `out` is assigned only after the whole record has been read,
    // so a failed decode leaves it as it was.
    if (auto r = json::read_record(v, "struct ManifestBuilder", fields); !r) return r;
    out = std::move(builder);
    return {};
}

json::Decoded decode(const json::Value& v, BundleManifest& out) {
    BundleManifest m;  // schema_version stays 1 when the member is absent
    const json::Field fields[] = {
        json::optional("schema_version", m.schema_version),
        json::required("version", m.version),
        json::required("kind", m.kind),
        json::required("profiles", m.profiles),
        json::optional("profiles_spec", m.profiles_spec),
        json::required("storage", m.storage),
        json::required("images", m.images),
        json::required("builder", m.builder),
        json::optional("inventory_version", m.inventory_version),
    };
    // A missing required member or a mistyped one returns the reader's error here, and `out` keeps
    // its earlier value.
    if (auto r = json::read_record(v, "struct BundleManifest", fields); !r) return r;
    out = std::move(m);
    return {};
}

}  // namespace baydock::bundle
