// The build commands over the pipeline's operations.
#include "main/commands/build_commands.hpp"

#include "bundle/inventory.hpp"
#include "bundle/iso_master.hpp"
#include "bundle/manifest.hpp"
#include "common/text.hpp"
#include "images/docker_engine.hpp"
#include "main/commands/download_progress.hpp"
#include "pipeline/delta_build.hpp"
#include "pipeline/delta_planning.hpp"
#include "pipeline/build.hpp"
#include "pipeline/full_build.hpp"

namespace baydock::commands {

common::json::Ordered to_json(const InventorySummary& summary) {
    common::json::Ordered out = common::json::Ordered::object();
    out["version"] = summary.version;
    out["compose_profiles"] = summary.compose_profiles;
    out["effective_profiles"] = summary.effective_profiles;
    out["storage"] = summary.storage;
    out["image_count"] = summary.image_count;
    return out;
}

Result<InventorySummary> load_inventory(const std::string& path) {
    auto inventory = bundle::read_inventory(std::filesystem::path(std::string(common::trim(path))));
    if (!inventory) return fail(inventory.error());
    bool disabled = pipeline::storage_preference(inventory->preferences) == false;
    return InventorySummary{
        .version = std::move(inventory->version),
        .compose_profiles = std::move(inventory->compose_profiles),
        .effective_profiles = std::move(inventory->effective_profiles),
        .storage = std::string(bundle::to_text(disabled ? bundle::StorageState::disabled : bundle::StorageState::enabled)),
        .image_count = inventory->images.size(),
    };
}

common::json::Ordered to_json(const pipeline::BuildSummary& summary) {
    common::json::Ordered out = common::json::Ordered::object();
    out["kind"] = bundle::to_text(summary.kind);
    out["fallback_full"] = summary.fallback_full;
    out["images_total"] = summary.images_total;
    out["images_packed"] = summary.images_packed;
    out["profiles"] = summary.profiles;
    out["storage"] = bundle::to_text(summary.storage);
    out["message"] = summary.message;
    out["warnings"] = summary.warnings;
    return out;
}

Result<std::string> download_bundle(const CommandContext& context, const WindowHandle& calling,
                                    const DownloadBundleArgs& request) {
    auto claim = context.builds->claim(request.staging_dir);
    if (!claim) return fail(claim.error());
    // The sink lives in this scope: the pipeline's blocking tasks hold clones only while
    // they run, so it is gone before the answer is sent.
    const pipeline::BuildContext build{*context.runtime, download_progress_sink(calling), context.docker};
    auto built = pipeline::build_full_release(build, pipeline::BuildRequest{.version = request.version,
                                                                            .staging_dir = request.staging_dir,
                                                                            .profiles = request.profiles,
                                                                            .proxy = request.proxy});
    if (!built) return fail(std::move(built.error().text));
    return std::string("Success");
}

Result<pipeline::BuildSummary> build_delta_bundle(const CommandContext& context, const WindowHandle& calling,
                                                  const BuildDeltaBundleArgs& request) {
    auto claim = context.builds->claim(request.staging_dir);
    if (!claim) return fail(claim.error());
    auto inventory = pipeline::read_delta_inventory(request.inventory_path);
    if (!inventory) return fail(std::move(inventory.error().text));
    const pipeline::BuildContext build{*context.runtime, download_progress_sink(calling), context.docker};
    auto built = pipeline::run_delta_build(build, pipeline::BuildRequest{.version = request.version,
                                                                         .staging_dir = request.staging_dir,
                                                                         .profiles = request.profiles,
                                                                         .proxy = request.proxy,
                                                                         .inventory = std::move(*inventory)});
    if (!built) return fail(std::move(built.error().text));
    return std::move(built->summary);
}

Result<std::string> compile_iso(BuildFolders& builds, const CompileIsoArgs& request) {
    // Mastering compresses images.tar and rewrites SHA256SUMS in the folder: a build
    // writing there at the same time would be packed half-done.
    auto claim = builds.claim(request.source_dir);
    if (!claim) return fail(claim.error());
    return text_result(bundle::compile_bundle_iso(request.source_dir, request.output_path, request.volume_label));
}

}  // namespace baydock::commands
