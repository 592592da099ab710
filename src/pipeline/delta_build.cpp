// run_delta_build; see delta_build.hpp for the contract.
#include "pipeline/delta_build.hpp"

#include <utility>

#include <fmt/format.h>

#include "common/text.hpp"
#include "pipeline/delta_planning.hpp"
#include "pipeline/full_build.hpp"
#include "pipeline/release_download.hpp"

namespace baydock::pipeline {

// The two paths fill the same staging folder in different orders: the fallback hands the whole
// build to build_full_release, which checks docker before downloading, while the patch path
// downloads without a docker check and leaves the engine to the planning task.
Outcome<BuiltBundle> run_delta_build(const BuildContext& context, BuildRequest request) {
    if (!request.inventory) {
        // Without an inventory there is nothing to compare against: the appliance gets
        // everything. The full build reports its own stages, "completed" included.
        request.profiles = {"all"};
        auto built = build_full_release(context, request);
        // A failure of the full build passes through with the kind it already carries, environment
        // for an unavailable docker and build otherwise.
        if (!built) return std::unexpected(std::move(built.error()));
        // The summary is rebuilt with fallback_full set, because the one build_full_release
        // returns has it false and the plain message; only its warnings are carried over.
        BuildSummary summary = full_build_summary(built->manifest, true);
        summary.warnings = std::move(built->summary.warnings);
        return BuiltBundle{std::move(built->manifest), std::move(summary)};
    }

    auto downloaded = download_release_bundle(request.version, request.staging_dir, request.proxy, context.sink,
                                              UnpackLimits{.for_iso = request.iso});
    if (!downloaded) return fail(FailureKind::build, downloaded.error());

    // A blank inventory version is shown as "unknown version" instead of an empty pair of
    // brackets.
    const std::string_view installed = common::trim(request.inventory->version);
    common::emit_progress(
        context.sink,
        common::stage_event("resolving_delta",
                            fmt::format("Comparing release {} against the appliance inventory (running {})...",
                                        downloaded->version, installed.empty() ? "unknown version" : installed),
                            100.0, downloaded->archive_bytes));

    emit_proxy_note(request.proxy, context.sink);

    // The inventory and the profiles are moved out of the request, which is not read again after
    // this point.
    DeltaRequest planning{
        .staging_dir = request.staging_dir,
        .version = std::move(downloaded->version),
        .profiles = std::move(request.profiles),
        .inventory = std::move(*request.inventory),
        .platform = image_platform(),
        .engine = context.engine,
        .sink = context.sink,
        .runtime = context.runtime,
    };
    auto planned = context.runtime
                       .spawn_blocking([planning = std::move(planning)]() mutable {
                           return assemble_delta_bundle(std::move(planning));
                       })
                       .join();
    // The outer error means the task itself failed to run or join; the inner one is the planning's
    // own failure text.
    if (!planned) return fail(FailureKind::build, fmt::format("Delta build task failed: {}", planned.error()));
    if (!*planned) return fail(FailureKind::build, planned->error());
    BuiltBundle built = std::move(**planned);

    common::emit_progress(context.sink, common::stage_event("completed", built.summary.message));
    return built;
}

}  // namespace baydock::pipeline
