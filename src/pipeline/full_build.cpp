// build_full_release and its two blocking tasks; see full_build.hpp for the contract.
#include "pipeline/full_build.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "bundle/bundle_file.hpp"
#include "bundle/compose_profiles.hpp"
#include "bundle/inventory.hpp"
#include "bundle/layout.hpp"
#include "bundle/manifest.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "images/image_packing.hpp"
#include "images/image_ref.hpp"
#include "pipeline/release_download.hpp"

namespace baydock::pipeline {
namespace {

// This value is used when OV_IMAGE_PLATFORM is unset or not valid UTF-8.
constexpr std::string_view kDefaultPlatform = "linux/amd64";

}  // namespace

// The note is emitted under the pulling_images stage at 0, so it shows before the pulls begin; a
// blank proxy counts as none.
void emit_proxy_note(const std::optional<std::string>& proxy, const common::ProgressSink& sink) {
    // Pulls are made by the daemon, which never sees the proxy given here.
    if (!proxy || common::trim(*proxy).empty()) return;
    common::emit_progress(
        sink, common::stage_event("pulling_images",
                                  "Note: image pulls are made by the Docker daemon and do not use the app proxy; "
                                  "configure the proxy in Docker.",
                                  0.0));
}

// There are three cases: an unset variable or invalid UTF-8 gives "linux/amd64"; a set but blank
// value gives none, so the pulls and the save name no platform; anything else is used trimmed, so
// " linux/arm64 " becomes "linux/arm64".
std::optional<std::string> image_platform() {
    const char* value = std::getenv("OV_IMAGE_PLATFORM");
    if (value == nullptr || !common::is_valid_utf8(value)) return std::string(kDefaultPlatform);
    auto trimmed = common::trim(value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// The task takes its own share of the engine by value and drops it as soon as the check returns,
// so it holds the engine no longer than the check.
Result<void> check_docker_task(images::SharedDockerEngine engine) {
    auto available = engine->check_available();
    engine.reset();
    return available;
}

Result<std::vector<images::ManifestImage>> pack_release_images(std::filesystem::path staging_dir,
                                                               std::optional<std::string> platform,
                                                               images::SharedDockerEngine engine,
                                                               common::ProgressSink sink, common::Runtime& runtime) {
    // The list is read after apply_profile_selection has filtered it, so only the selected
    // profiles' images are packed.
    const auto list_path = staging_dir / bundle::layout::kImageDigestsFile;
    auto text = bundle::read_bundle_text(staging_dir, bundle::layout::kImageDigestsFile);
    if (!text) {
        return fail(fmt::format("Cannot pack images: {} is missing or unreadable: {}", list_path.string(),
                                text.error()));
    }
    auto entries = images::parse_image_digests(*text);
    // An empty list fails here instead of producing a full bundle without images.tar.
    if (entries.empty()) {
        return fail(
            "Cannot pack images: image-digests.tsv lists no images for the selected profiles. A Full Release "
            "bundle must contain its images.");
    }
    // The callback captures `sink` by reference; the by-value parameter lives for the whole
    // synchronous pack_images call.
    const common::ProgressCallback emit = [&sink](common::ProgressEvent event) {
        common::emit_progress(sink, std::move(event));
    };
    // build_full_release has checked the engine before it downloaded anything.
    return images::pack_images(staging_dir, entries, *engine, platform, emit, runtime,
                               images::PackOptions{.engine_checked = true});
}

// When the selection carries no compose file, every selected name counts as undefined; the search
// is linear per name and keeps the selection's order.
std::vector<std::string> undefined_profiles(const bundle::ProfileSelection& selection) {
    const std::vector<std::string> known =
        selection.compose ? bundle::compose_profiles(*selection.compose) : std::vector<std::string>{};
    std::vector<std::string> undefined;
    for (const auto& name : selection.profiles)
        if (std::find(known.begin(), known.end(), name) == known.end()) undefined.push_back(name);
    return undefined;
}

Outcome<BuiltBundle> build_full_release(const BuildContext& context, const BuildRequest& request) {
    const std::filesystem::path& staging_dir = request.staging_dir;
    // Docker is checked first, on the blocking pool, so an unavailable engine costs no download;
    // the outer failure is the task itself, and the inner one is classed as environment.
    auto checked = context.runtime
                       .spawn_blocking([engine = context.engine]() mutable { return check_docker_task(std::move(engine)); })
                       .join();
    if (!checked) return fail(FailureKind::build, fmt::format("Docker availability check failed: {}", checked.error()));
    if (!*checked) return fail(FailureKind::environment, checked->error());

    auto downloaded = download_release_bundle(request.version, staging_dir, request.proxy, context.sink,
                                              UnpackLimits{.for_iso = request.iso});
    if (!downloaded) return fail(FailureKind::build, downloaded.error());
    const uint64_t archive_bytes = downloaded->archive_bytes;

    common::emit_progress(context.sink,
                          common::stage_event("filtering", "Filtering compose profiles...", 100.0, archive_bytes));

    auto selected = bundle::apply_profile_selection(staging_dir, request.profiles);
    if (!selected) return fail(FailureKind::build, selected.error());
    // A name the release does not define selects nothing: the bundle is built without it,
    // and the operator is told so rather than left to find the media lacking it.
    const std::vector<std::string> undefined = undefined_profiles(*selected);

    emit_proxy_note(request.proxy, context.sink);

    // The lambda copies the folder, the platform, the engine and the sink so the task owns them,
    // and it borrows only the runtime; the platform is read from the environment here, on the
    // worker.
    auto packed = context.runtime
                      .spawn_blocking([dir = staging_dir, platform = image_platform(), engine = context.engine,
                                       sink = context.sink, &runtime = context.runtime]() mutable {
                          return pack_release_images(std::move(dir), std::move(platform), std::move(engine),
                                                     std::move(sink), runtime);
                      })
                      .join();
    if (!packed) return fail(FailureKind::build, fmt::format("Image packing task failed: {}", packed.error()));
    if (!*packed) return fail(FailureKind::build, packed->error());

    // Storage is enabled exactly when "storage" is among the selected profiles, unlike a patch
    // build, which follows the inventory.
    const bool storage = std::find(selected->profiles.begin(), selected->profiles.end(), "storage") !=
                         selected->profiles.end();
    auto manifest = bundle::new_bundle_manifest(downloaded->version, bundle::BundleKind::full,
                                                std::move(selected->profiles), std::move(selected->spec),
                                                storage ? bundle::StorageState::enabled : bundle::StorageState::disabled,
                                                std::move(**packed));
    // A failed write leaves the packed images.tar in the folder.
    if (auto written = bundle::write_bundle_manifest(staging_dir, manifest); !written)
        return fail(FailureKind::build, written.error());

    // "completed" is emitted only after the manifest is on disk.
    common::emit_progress(context.sink,
                          common::stage_event("completed",
                                              "Bundle downloaded, filtered, and all images packed into images.tar.",
                                              100.0, archive_bytes));
    // The summary is derived from the manifest just written, so its counts are those of the packed
    // images.
    BuildSummary summary = full_build_summary(manifest, false);
    if (!undefined.empty())
        summary.warnings.push_back(fmt::format("Requested profiles not defined by {} were ignored: {}",
                                               manifest.version, fmt::join(undefined, ", ")));
    return BuiltBundle{std::move(manifest), std::move(summary)};
}

BuildSummary full_build_summary(const bundle::BundleManifest& manifest, bool fallback_full) {
    // Every image of a full bundle is packed, so the total and the packed count are both the
    // manifest's image count.
    const uint64_t count = manifest.images.size();
    BuildSummary summary;
    summary.kind = bundle::BundleKind::full;
    summary.fallback_full = fallback_full;
    summary.images_total = count;
    summary.images_packed = count;
    summary.profiles = manifest.profiles;
    // Storage reads back as disabled only when the manifest's text equals that of disabled; any
    // other text, blank included, gives enabled.
    summary.storage = manifest.storage == bundle::to_text(bundle::StorageState::disabled)
                          ? bundle::StorageState::disabled
                          : bundle::StorageState::enabled;
    summary.message =
        fallback_full
            ? fmt::format("No inventory was provided, so a FULL bundle with {} images was built instead of a delta.",
                          count)
            : fmt::format("Full bundle with {} images.", count);
    return summary;
}

Outcome<std::optional<bundle::Inventory>> read_delta_inventory(const std::optional<std::string>& path) {
    const std::string_view trimmed = path ? common::trim(*path) : std::string_view();
    if (trimmed.empty()) return std::nullopt;
    auto inventory = bundle::read_inventory(std::filesystem::path(std::string(trimmed)));
    // The error text from read_inventory is kept unchanged; only its kind is set.
    if (!inventory) return fail(FailureKind::bad_input, inventory.error());
    return std::move(*inventory);
}

}  // namespace baydock::pipeline
