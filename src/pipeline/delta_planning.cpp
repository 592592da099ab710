// The planning of a patch bundle against an appliance inventory, and the summary of a
// finished build.
#include "pipeline/delta_planning.hpp"

#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "bundle/bundle_file.hpp"
#include "bundle/compose_profiles.hpp"
#include "bundle/layout.hpp"
#include "bundle/manifest.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "images/image_packing.hpp"

namespace baydock::pipeline {
namespace {

// This is the only preference key that can turn storage off, and it is the profile added for the
// appliance unless it opted out.
constexpr std::string_view kStorageProfile = "storage";
// The storage profile is added only when the release's compose file defines a service under this
// name.
constexpr std::string_view kStorageService = "seaweedfs";

}  // namespace

HeldImages held_images(std::span<const bundle::InventoryImage> images) {
    HeldImages held;
    for (const auto& image : images) {
        const std::string& ref = image.ref;
        // For example, "repo:1.0@sha256:ab" adds "sha256:ab" to digests and the normalised
        // "repo:1.0" to references; "repo@sha256:ab" adds only the digest; a bare "sha256:ab" adds
        // nothing, though the entry's repo_digests still count.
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
            // A repo digest without '@' is taken whole as the digest.
            held.digests.insert(at == std::string::npos ? repo_digest : repo_digest.substr(at + 1));
        }
    }
    return held;
}

// `position` moves past each entry before it is tested, so a caller that loops until null sees
// every entry once.
const images::DigestEntry* next_missing_image(std::span<const images::DigestEntry> required, size_t& position,
                                              const HeldImages& held) {
    while (position < required.size()) {
        const images::DigestEntry& entry = required[position++];
        std::string candidate(common::trim(entry.ref));
        // An unpinned ref with a recorded digest is pinned here: "repo:1.0" with digest
        // "sha256:ab" becomes "repo:1.0@sha256:ab", which counts as held only if "sha256:ab" is
        // among the held digests, whatever tags the appliance has.
        if (candidate.find('@') == std::string::npos && entry.digest)
            candidate = fmt::format("{}@{}", candidate, *entry.digest);
        const std::string_view trimmed = common::trim(candidate);
        const bool is_held = [&] {
            if (auto at = trimmed.find('@'); at != std::string_view::npos)
                return held.digests.contains(std::string(trimmed.substr(at + 1)));
            // With no digest on either side, "repo:1.0" matches only a held reference of the same
            // normalised form.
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
    common::emit_progress(sink, common::stage_event("config_only", std::move(message)));
}

DeltaProfiles plan_delta_profiles(const bundle::ComposeFile& compose, std::span<const std::string> requested,
                                  const bundle::Inventory& inventory) {
    const auto known_list = bundle::compose_profiles(compose);
    const std::set<std::string> known(known_list.begin(), known_list.end());
    DeltaProfiles plan;
    // Comparing the optional with false is true only when the key is present and false; an absent
    // preference leaves storage enabled.
    plan.storage_disabled = storage_preference(inventory.preferences) == false;

    // One ordered set: what the front end asked for, what the appliance runs, and the
    // storage profile that the appliance wants unless it opted out.
    const auto asked = bundle::select_profiles(requested, known_list);
    std::set<std::string> wanted(asked.begin(), asked.end());
    const auto& appliance_names =
        inventory.compose_profiles.empty() ? inventory.effective_profiles : inventory.compose_profiles;
    size_t position = 0;
    while (auto name = bundle::next_requested_profile(appliance_names, position)) wanted.emplace(*name);
    if (compose.services.contains(std::string(kStorageService)) && !plan.storage_disabled)
        wanted.emplace(kStorageProfile);

    // The set iterates in byte order, so `selected` comes out sorted and distinct; a "storage" the
    // release does not define is dropped without a warning, while other unknown names are reported
    // as ignored.
    for (const auto& name : wanted) {
        if (known.contains(name))
            plan.selected.push_back(name);
        else if (name != kStorageProfile)
            plan.ignored.push_back(name);
    }
    return plan;
}

// `packed` is the count of missing images, a subset of `required`, so `required - packed` cannot
// wrap; for example, 12 required and 3 packed gives "Delta bundle: 3 of 12 ... (9 already on the
// appliance)."
std::string delta_summary_message(bundle::BundleKind kind, size_t required, size_t packed) {
    if (kind == bundle::BundleKind::config_only)
        return fmt::format(
            "Config-only bundle: the appliance already holds all {} required images, so no images.tar is included.",
            required);
    return fmt::format("{} bundle: {} of {} required images packed into images.tar ({} already on the appliance).",
                       kind == bundle::BundleKind::delta ? "Delta" : "Full", packed, required, required - packed);
}

namespace {

// The extracted release's compose file, parsed once for the whole planning.
Result<bundle::ComposeFile> read_release_compose(const std::filesystem::path& staging) {
    auto text = bundle::read_bundle_text(staging, bundle::layout::kComposeFile);
    if (!text)
        return fail(fmt::format("Cannot build a delta: {} is missing or unreadable: {}",
                                (staging / bundle::layout::kComposeFile).string(), text.error()));
    return bundle::parse_compose_file(*text);
}

// The images the selected profiles need, from the image list the selection filtered.
Result<std::vector<images::DigestEntry>> read_required_images(const std::filesystem::path& staging) {
    auto text = bundle::read_bundle_text(staging, bundle::layout::kImageDigestsFile);
    if (!text)
        return fail(fmt::format(
            "Cannot build a delta: {} is missing or unreadable ({}). Without it the images the release needs cannot "
            "be determined.",
            (staging / bundle::layout::kImageDigestsFile).string(), text.error()));
    auto required = images::parse_image_digests(*text);
    // An empty list is refused instead of yielding a config-only bundle, because nothing could
    // then be compared.
    if (required.empty())
        return fail(
            "Cannot build a delta: image-digests.tsv lists no images for the selected profiles (compose/manifest "
            "parse failure).");
    return required;
}

}  // namespace

Result<BuiltBundle> assemble_delta_bundle(DeltaRequest request) {
    const std::filesystem::path& staging = request.staging_dir;
    const bundle::Inventory& inventory = request.inventory;

    auto compose = read_release_compose(staging);
    if (!compose) return fail(compose.error());
    // The compose file parsed above is moved into the selection step, so it is read from disk only
    // once.
    DeltaProfiles plan = plan_delta_profiles(*compose, request.profiles, inventory);
    auto selection = bundle::apply_profile_selection(staging, plan.selected, std::move(*compose));
    if (!selection) return fail(selection.error());
    // The image list is read only after the selection step has written the filtered copy; reading
    // it earlier would compare every image of the release.
    auto required = read_required_images(staging);
    if (!required) return fail(required.error());
    const auto missing = missing_images(*required, inventory.images);

    // An archive of an earlier build must never ship with this bundle, least of all a
    // config-only one that is meant to carry no images at all.
    (void)common::remove_file(staging / bundle::layout::kImagesArchive);
    (void)common::remove_file(staging / bundle::layout::kCompressedImagesArchive);

    bundle::BundleKind kind = bundle::BundleKind::config_only;
    std::vector<images::ManifestImage> packed;
    // With nothing missing, no docker call is made at all and the kind stays config_only.
    if (missing.empty()) {
        config_only_event(request.sink,
                          "The appliance already holds every required image; building a config-only bundle.");
    } else {
        // The callback borrows `request`, which outlives it because pack_images returns before
        // this function goes on.
        const common::ProgressCallback emit = [&request](common::ProgressEvent event) {
            common::emit_progress(request.sink, std::move(event));
        };
        auto images = images::pack_images(staging, missing, *request.engine, request.platform, emit, request.runtime);
        if (!images) return fail(images.error());
        packed = std::move(*images);
        // The kind is full when every required image was missing and delta when some were held;
        // for example, 3 missing of 10 gives delta, and 10 of 10 gives full.
        kind = missing.size() < required->size() ? bundle::BundleKind::delta : bundle::BundleKind::full;
    }

    // The storage state follows the inventory's preference, not whether the storage profile was
    // selected, as it does in a full build.
    const auto storage = plan.storage_disabled ? bundle::StorageState::disabled : bundle::StorageState::enabled;
    const uint64_t images_packed = packed.size();
    auto manifest = bundle::new_bundle_manifest(request.version, kind, selection->profiles, std::move(selection->spec),
                                                storage, std::move(packed));
    // The inventory version is recorded in the manifest only when it is not blank.
    if (auto installed = common::trim(inventory.version); !installed.empty())
        manifest.inventory_version = std::string(installed);
    if (auto written = bundle::write_bundle_manifest(staging, manifest); !written) return fail(written.error());

    BuildSummary summary{
        .kind = kind,
        .fallback_full = false,
        .images_total = required->size(),
        .images_packed = images_packed,
        .profiles = std::move(selection->profiles),
        .storage = storage,
        .message = delta_summary_message(kind, required->size(), missing.size()),
    };
    if (!plan.ignored.empty())
        summary.warnings.push_back(fmt::format("Inventory profiles not defined by {} were ignored: {}",
                                               request.version, fmt::join(plan.ignored, ", ")));
    return BuiltBundle{std::move(manifest), std::move(summary)};
}

}  // namespace baydock::pipeline
