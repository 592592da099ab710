// The planning of a patch bundle against an appliance inventory, and the summary of a
// finished build.
#include "pipeline/delta_planning.hpp"

#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "bundle/compose_profiles.hpp"
#include "bundle/manifest.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "images/image_packing.hpp"

namespace baydock::pipeline {
namespace {

constexpr std::string_view kStorageProfile = "storage";
constexpr std::string_view kStorageService = "seaweedfs";

}  // namespace

HeldImages held_images(std::span<const bundle::InventoryImage> images) {
    HeldImages held;
    for (const auto& image : images) {
        const std::string& ref = image.ref;
        if (!common::trim(ref).empty() && !ref.starts_with("sha256:")) {
            if (auto at = ref.find('@'); at != std::string::npos) {
                held.digests.insert(ref.substr(at + 1));
                // "name@digest" without a tag names only the repository, not an image.
                if (images::ref_has_tag(ref))
                    held.references.insert(images::normalize_image_ref(std::string_view(ref).substr(0, at)));
            } else {
                held.references.insert(images::normalize_image_ref(ref));
            }
        }
        for (const auto& repo_digest : image.repo_digests) {
            auto at = repo_digest.find('@');
            held.digests.insert(at == std::string::npos ? repo_digest : repo_digest.substr(at + 1));
        }
    }
    return held;
}

const images::DigestEntry* next_missing_image(std::span<const images::DigestEntry> required, size_t& position,
                                              const HeldImages& held) {
    while (position < required.size()) {
        const images::DigestEntry& entry = required[position++];
        std::string candidate(common::trim(entry.ref));
        if (candidate.find('@') == std::string::npos && entry.digest)
            candidate = fmt::format("{}@{}", candidate, *entry.digest);
        const std::string_view trimmed = common::trim(candidate);
        const bool is_held = [&] {
            if (auto at = trimmed.find('@'); at != std::string_view::npos)
                return held.digests.contains(std::string(trimmed.substr(at + 1)));
            return held.references.contains(images::normalize_image_ref(trimmed));
        }();
        if (!is_held) return &entry;
    }
    return nullptr;
}

std::vector<images::DigestEntry> missing_images(std::span<const images::DigestEntry> required,
                                                std::span<const bundle::InventoryImage> inventory_images) {
    const HeldImages held = held_images(inventory_images);
    std::vector<images::DigestEntry> missing;
    size_t position = 0;
    while (const images::DigestEntry* entry = next_missing_image(required, position, held)) missing.push_back(*entry);
    return missing;
}

std::optional<bool> storage_preference(const std::map<std::string, bool>& preferences) {
    auto found = preferences.find(std::string(kStorageProfile));
    if (found == preferences.end()) return std::nullopt;
    return found->second;
}

void config_only_event(const common::ProgressSink& sink, std::string message) {
    common::ProgressEvent event;
    event.percentage = 100.0;
    event.status = "config_only";
    event.message = std::move(message);
    common::emit_progress(sink, std::move(event));
}

Result<BuildSummary> full_build_summary(const std::filesystem::path& bundle_dir, bool fallback_full) {
    auto text = common::read_text_beneath(bundle_dir, bundle::BUNDLE_MANIFEST_FILE);
    if (!text) return fail(fmt::format("Failed to read bundle-manifest.json: {}", text.error()));
    auto manifest = bundle::parse_bundle_manifest(*text);
    if (!manifest) return fail(fmt::format("Invalid bundle-manifest.json: {}", manifest.error()));

    const uint64_t count = manifest->images.size();
    BuildSummary summary;
    summary.kind = std::move(manifest->kind);
    summary.fallback_full = fallback_full;
    summary.images_total = count;
    summary.images_packed = count;
    summary.profiles = std::move(manifest->profiles);
    summary.storage = std::move(manifest->storage);
    summary.message =
        fallback_full
            ? fmt::format("No inventory was provided, so a FULL bundle with {} images was built instead of a delta.",
                          count)
            : fmt::format("Full bundle with {} images.", count);
    return summary;
}

Result<BuildSummary> assemble_delta_bundle(DeltaRequest request) {
    const std::filesystem::path& staging = request.staging_dir;
    const bundle::Inventory& inventory = request.inventory;

    const auto compose_path = staging / "docker-compose.yml";
    auto compose_text = common::read_text_beneath(staging, "docker-compose.yml");
    if (!compose_text)
        return fail(fmt::format("Cannot build a delta: {} is missing or unreadable: {}", compose_path.string(),
                                compose_text.error()));
    auto known_list = bundle::list_compose_profiles(*compose_text);
    if (!known_list) return fail(known_list.error());
    auto compose = bundle::parse_compose_file(*compose_text);
    if (!compose) return fail(compose.error());
    const std::set<std::string> known(known_list->begin(), known_list->end());
    const bool has_storage_service = compose->services.contains(std::string(kStorageService));
    const bool storage_disabled = storage_preference(inventory.preferences) == false;

    // One ordered set: what the front end asked for, what the appliance runs, and the
    // storage profile that the appliance wants unless it opted out.
    const auto requested = bundle::select_profiles(request.profiles, *known_list);
    std::set<std::string> wanted(requested.begin(), requested.end());
    const auto& appliance_names =
        inventory.compose_profiles.empty() ? inventory.effective_profiles : inventory.compose_profiles;
    size_t position = 0;
    while (auto name = bundle::next_requested_profile(appliance_names, position)) wanted.emplace(*name);
    if (has_storage_service && !storage_disabled) wanted.emplace(kStorageProfile);

    std::vector<std::string> selected;
    std::vector<std::string> ignored;
    for (const auto& name : wanted) {
        if (known.contains(name))
            selected.push_back(name);
        else if (name != kStorageProfile)
            ignored.push_back(name);
    }

    auto profiles = bundle::apply_profile_selection(staging, selected);
    if (!profiles) return fail(profiles.error());

    auto spec_text = common::read_text_beneath(staging, "bundle-profiles");
    if (!spec_text) return fail(fmt::format("Failed to read bundle-profiles: {}", spec_text.error()));
    std::string profiles_spec(common::trim(*spec_text));

    const auto digests_path = staging / "image-digests.tsv";
    auto digests_text = common::read_text_beneath(staging, "image-digests.tsv");
    if (!digests_text)
        return fail(fmt::format(
            "Cannot build a delta: {} is missing or unreadable ({}). Without it the images the release needs cannot "
            "be determined.",
            digests_path.string(), digests_text.error()));
    const auto required = images::parse_image_digests(*digests_text);
    if (required.empty())
        return fail(
            "Cannot build a delta: image-digests.tsv lists no images for the selected profiles (compose/manifest "
            "parse failure).");

    const auto missing = missing_images(required, inventory.images);
    const std::string storage = storage_disabled ? "disabled" : "enabled";

    // An archive of an earlier build must never ship with this bundle, least of all a
    // config-only one that is meant to carry no images at all.
    (void)common::remove_file(staging / "images.tar");
    (void)common::remove_file(staging / "images.tar.gz");

    std::string kind;
    std::vector<images::ManifestImage> packed;
    if (missing.empty()) {
        config_only_event(request.sink,
                          "The appliance already holds every required image; building a config-only bundle.");
        kind = "config-only";
    } else {
        const common::ProgressCallback emit = [&request](common::ProgressEvent event) {
            common::emit_progress(request.sink, std::move(event));
        };
        auto images = images::pack_images(staging, missing, *request.engine, request.platform, emit);
        if (!images) return fail(images.error());
        packed = std::move(*images);
        kind = missing.size() < required.size() ? "delta" : "full";
    }

    const uint64_t images_packed = packed.size();
    auto manifest = bundle::new_bundle_manifest(request.version, kind, *profiles, std::move(profiles_spec), storage,
                                                std::move(packed));
    if (auto installed = common::trim(inventory.version); !installed.empty())
        manifest.inventory_version = std::string(installed);
    if (auto written = bundle::write_bundle_manifest(staging, manifest); !written) return fail(written.error());

    BuildSummary summary;
    if (!ignored.empty())
        summary.warnings.push_back(fmt::format("Inventory profiles not defined by {} were ignored: {}",
                                               request.version, fmt::join(ignored, ", ")));
    const size_t total = required.size();
    if (kind == "config-only") {
        summary.message = fmt::format(
            "Config-only bundle: the appliance already holds all {} required images, so no images.tar is included.",
            total);
    } else {
        summary.message = fmt::format("{} bundle: {} of {} required images packed into images.tar ({} already on the "
                                      "appliance).",
                                      kind == "delta" ? "Delta" : "Full", missing.size(), total,
                                      total - missing.size());
    }
    summary.kind = std::move(kind);
    summary.fallback_full = false;
    summary.images_total = total;
    summary.images_packed = images_packed;
    summary.profiles = std::move(*profiles);
    summary.storage = storage;
    return summary;
}

}  // namespace baydock::pipeline
