// The build commands over the pipeline's operations.
#include "main/commands/build_commands.hpp"

#include <fmt/format.h>

#include "bundle/inventory.hpp"
#include "bundle/iso_master.hpp"
#include "bundle/layout.hpp"
#include "bundle/manifest.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "images/docker_engine.hpp"
#include "main/commands/download_progress.hpp"
#include "pipeline/delta_build.hpp"
#include "pipeline/delta_planning.hpp"
#include "pipeline/build.hpp"
#include "pipeline/full_build.hpp"

namespace baydock::commands {

namespace {

// The page's workspace is any folder the user picked, ~/Downloads as well as one of ours:
// what a build does not know as its own would go onto the media, or be deleted.
Result<void> check_workspace(const std::string& staging_dir) {
    return bundle::layout::check_reusable_folder(std::filesystem::path(staging_dir),
                                                 "choose an empty or earlier workspace");
}

}  // namespace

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
    if (auto reusable = check_workspace(request.staging_dir); !reusable) return fail(reusable.error());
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
    if (auto reusable = check_workspace(request.staging_dir); !reusable) return fail(reusable.error());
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
    // Any other folder would be mastered whole, whoever's files it holds.
    if (!common::exists_following_links(std::filesystem::path(request.source_dir) / bundle::layout::kManifestFile))
        return fail(fmt::format("{} is not a bundle built here (it holds no {}): choose the workspace of a finished build",
                                request.source_dir, bundle::layout::kManifestFile));
    return text_result(bundle::compile_bundle_iso(request.source_dir, request.output_path, request.volume_label));
}

}  // namespace baydock::commands
