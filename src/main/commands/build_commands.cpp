// The build commands over the pipeline's operations.
#include "main/commands/build_commands.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "bundle/bundle_build.hpp"
#include "bundle/checksums.hpp"
#include "bundle/inventory.hpp"
#include "bundle/iso_master.hpp"
#include "bundle/layout.hpp"
#include "bundle/manifest.hpp"
#include "common/fs.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "images/docker_engine.hpp"
#include "main/commands/download_progress.hpp"
#include "pipeline/delta_build.hpp"
#include "pipeline/delta_planning.hpp"
#include "pipeline/build.hpp"
#include "pipeline/full_build.hpp"

namespace baydock::commands {

namespace {

// A workspace the user picked as a link to a folder means that folder: the build takes
// the folder's place, and a link would be swapped away instead.
std::filesystem::path workspace_folder(const std::string& staging_dir) {
    std::filesystem::path folder(staging_dir);
    std::error_code ec;
    if (std::filesystem::is_symlink(folder, ec)) {
        auto target = std::filesystem::canonical(folder, ec);
        if (!ec) return target;
    }
    return folder;
}

constexpr std::string_view kWorkspaceAlternative = "choose an empty or earlier workspace";

// The page's workspace is any folder the user picked, ~/Downloads as well as one of ours:
// what a build does not know as its own would go onto the media, or be deleted.
Result<bundle::BundleBuild> begin_workspace_build(const std::string& staging_dir) {
    return bundle::BundleBuild::begin(bundle::BuildTargets{.folder = workspace_folder(staging_dir)},
                                      kWorkspaceAlternative);
}

// The bundle is whole once its SHA256SUMS lists it: then it takes the workspace's place.
Result<void> finish_workspace_build(bundle::BundleBuild& build) {
    common::FileDigests digests;
    if (auto sums = build.write_checksums(digests); !sums) return sums;
    return build.commit();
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
    auto build = begin_workspace_build(request.staging_dir);
    if (!build) return fail(build.error());
    // The sink lives in this scope: the pipeline's blocking tasks hold clones only while
    // they run, so it is gone before the answer is sent.
    const pipeline::BuildContext context_of_build{*context.runtime, download_progress_sink(calling), context.docker};
    auto built = pipeline::build_full_release(context_of_build,
                                              pipeline::BuildRequest{.version = request.version,
                                                                     .staging_dir = build->work_dir(),
                                                                     .profiles = request.profiles,
                                                                     .proxy = request.proxy});
    if (!built) return fail(build->explain(std::move(built.error().text)));
    if (auto placed = finish_workspace_build(*build); !placed) return fail(placed.error());
    return std::string("Success");
}

Result<pipeline::BuildSummary> build_delta_bundle(const CommandContext& context, const WindowHandle& calling,
                                                  const BuildDeltaBundleArgs& request) {
    auto inventory = pipeline::read_delta_inventory(request.inventory_path);
    if (!inventory) return fail(std::move(inventory.error().text));
    auto build = begin_workspace_build(request.staging_dir);
    if (!build) return fail(build.error());
    const pipeline::BuildContext context_of_build{*context.runtime, download_progress_sink(calling), context.docker};
    auto built = pipeline::run_delta_build(context_of_build,
                                           pipeline::BuildRequest{.version = request.version,
                                                                  .staging_dir = build->work_dir(),
                                                                  .profiles = request.profiles,
                                                                  .proxy = request.proxy,
                                                                  .inventory = std::move(*inventory)});
    if (!built) return fail(build->explain(std::move(built.error().text)));
    if (auto placed = finish_workspace_build(*build); !placed) return fail(placed.error());
    return std::move(built->summary);
}

Result<std::string> compile_iso(const CompileIsoArgs& request) {
    const std::filesystem::path source = workspace_folder(request.source_dir);
    const std::filesystem::path output(request.output_path);
    // The ISO would be mastered into the folder it is made of, and listed in its own
    // checksums.
    {
        std::error_code ec;
        const auto folder = std::filesystem::weakly_canonical(std::filesystem::absolute(source, ec), ec);
        const auto iso = std::filesystem::weakly_canonical(std::filesystem::absolute(output, ec), ec);
        auto [end, rest] = std::mismatch(folder.begin(), folder.end(), iso.begin(), iso.end());
        if (!ec && end == folder.end())
            return fail(fmt::format("{} is inside the workspace {}: choose an ISO path outside it", request.output_path,
                                    request.source_dir));
    }
    // Any other folder would be mastered whole, whoever's files it holds.
    if (!common::exists_following_links(source / bundle::layout::kManifestFile))
        return fail(fmt::format("{} is not a bundle built here (it holds no {}): choose the workspace of a finished build",
                                request.source_dir, bundle::layout::kManifestFile));
    // Mastering compresses images.tar and rewrites SHA256SUMS: it does so in a copy of the
    // workspace (its files linked in), which takes the workspace's place with the ISO,
    // so a stop halfway leaves the workspace and the last ISO as they were, and no build
    // may put its bundle there meanwhile.
    auto build = bundle::BundleBuild::begin(bundle::BuildTargets{.folder = source, .iso = output},
                                            kWorkspaceAlternative, bundle::BuildStart::from_folder);
    if (!build) return fail(build.error());
    common::FileDigests digests;
    auto mastered = build->master_iso(request.volume_label, digests);
    if (!mastered) return fail(std::move(mastered.error().text));
    if (auto placed = build->commit(); !placed && !build->committed()) return fail(placed.error());
    return std::move(mastered->message);
}

}  // namespace baydock::commands
