// run_delta_build; see delta_build.hpp for the contract.
#include "pipeline/delta_build.hpp"

#include <utility>

#include <fmt/format.h>

#include "bundle/inventory.hpp"
#include "common/text.hpp"
#include "pipeline/full_build.hpp"
#include "pipeline/release_download.hpp"

namespace baydock::pipeline {

Result<BuildSummary> run_delta_build(common::Runtime& runtime, std::string version,
                                     const std::filesystem::path& staging_dir,
                                     const std::optional<std::string>& inventory_path,
                                     std::vector<std::string> profiles, const std::optional<std::string>& proxy,
                                     const common::ProgressSink& sink, const images::SharedDockerEngine& engine) {
    const std::string_view path = inventory_path ? common::trim(*inventory_path) : std::string_view();
    if (path.empty()) {
        // Without an inventory there is nothing to compare against: the appliance gets
        // everything. The full build reports its own stages, "completed" included.
        const std::vector<std::string> every_profile = {"all"};
        auto built = build_full_release(runtime, std::move(version), staging_dir, every_profile, proxy, sink, engine);
        if (!built) return fail(built.error());
        return full_build_summary(staging_dir, true);
    }

    auto inventory = bundle::read_inventory(std::filesystem::path(std::string(path)));
    if (!inventory) return fail(inventory.error());
    return run_delta_build(runtime, std::move(version), staging_dir, std::move(*inventory), std::move(profiles),
                           proxy, sink, engine);
}

Result<BuildSummary> run_delta_build(common::Runtime& runtime, std::string version,
                                     const std::filesystem::path& staging_dir, bundle::Inventory inventory,
                                     std::vector<std::string> profiles, const std::optional<std::string>& proxy,
                                     const common::ProgressSink& sink, const images::SharedDockerEngine& engine) {
    auto downloaded = download_release_bundle(version, staging_dir, proxy, sink);
    if (!downloaded) return fail(downloaded.error());

    const std::string_view installed = common::trim(inventory.version);
    common::ProgressEvent resolving;
    resolving.percentage = 100.0;
    resolving.bytes_downloaded = downloaded->archive_bytes;
    resolving.total_bytes = downloaded->archive_bytes;
    resolving.status = "resolving_delta";
    resolving.message = fmt::format("Comparing release {} against the appliance inventory (running {})...",
                                    downloaded->version, installed.empty() ? "unknown version" : installed);
    common::emit_progress(sink, std::move(resolving));

    emit_proxy_note(proxy, sink);

    DeltaRequest request{
        .staging_dir = staging_dir,
        .version = std::move(downloaded->version),
        .profiles = std::move(profiles),
        .inventory = std::move(inventory),
        .platform = image_platform(),
        .engine = engine,
        .sink = sink,
    };
    auto planned = runtime
                       .spawn_blocking([request = std::move(request)]() mutable {
                           return assemble_delta_bundle(std::move(request));
                       })
                       .join();
    if (!planned) return fail(fmt::format("Delta build task failed: {}", planned.error()));
    if (!*planned) return fail(planned->error());
    BuildSummary summary = std::move(**planned);

    common::ProgressEvent completed;
    completed.percentage = 100.0;
    completed.status = "completed";
    completed.message = summary.message;
    common::emit_progress(sink, std::move(completed));
    return summary;
}

}  // namespace baydock::pipeline
