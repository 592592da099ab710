// The steps of one command-line build, in order, and the exit code of each failure.
#include "cli/build_driver.hpp"

#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include <sys/stat.h>

#include <system_error>
#include <vector>

#include "bundle/bundle_build.hpp"
#include "bundle/checksums.hpp"
#include "bundle/inventory.hpp"
#include "bundle/iso_master.hpp"
#include "bundle/manifest.hpp"
#include "cli/progress_printer.hpp"
#include "common/folder_lock.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "common/os_error.hpp"
#include "pipeline/build.hpp"
#include "pipeline/delta_build.hpp"
#include "pipeline/delta_planning.hpp"
#include "pipeline/full_build.hpp"

namespace baydock::cli {
namespace fs = std::filesystem;

namespace {

BuildFailure failure(int code, std::string message) {
    return BuildFailure{code, std::move(message)};
}

BuildFailure pipeline_failure(Failure failure) {
    return BuildFailure{exit_code_for(failure.kind), std::move(failure.text)};
}

}  // namespace

std::string iso_file_name(bool delta, std::string_view version) {
    std::string safe;
    // Walks whole UTF-8 characters: a character outside ASCII is one "_", whatever its length.
    for (size_t i = 0; i < version.size();) {
        const char c = version[i];
        const size_t length = common::utf8_sequence_length(static_cast<unsigned char>(c));
        const bool keep = length == 1 && (common::is_ascii_alnum(c) || c == '-' || c == '.');
        safe.push_back(keep ? c : '_');
        i += std::min(length, version.size() - i);
    }
    return fmt::format("ov-offline-{}-{}.iso", delta ? "delta" : "full", safe);
}

int exit_code_for(FailureKind kind) {
    switch (kind) {
        case FailureKind::environment: return kExitEnvironment;
        case FailureKind::bad_input: return kExitBadInput;
        case FailureKind::build: break;
    }
    return kExitBuildFailed;
}

std::expected<BuildResult, BuildFailure> run_build(common::Runtime& runtime, const BuildOptions& options,
                                                   const images::SharedDockerEngine& engine,
                                                   const SharedStderr& standard_error) {
    const common::ProgressSink sink = progress_sink(std::make_shared<ProgressPrinter>(standard_error));
    const fs::path out(options.out);
    const fs::path layout = layout_folder(options);

    // An empty --out means the working folder, which exists.
    if (!out.empty()) {
        if (auto made = common::create_directories(out); !made)
            return std::unexpected(
                failure(kExitBuildFailed, fmt::format("Cannot create output directory {}: {}", options.out, made.error())));
    }

    // A patch build against an inventory that cannot even be read must stop before
    // anything is downloaded, with its own exit code. The file is read once: the delta
    // run takes what was loaded here. (A blank path that names a file passes this check;
    // the delta run, given no inventory, then builds a full bundle instead.)
    std::optional<bundle::Inventory> inventory;
    if (options.inventory) {
        auto loaded = bundle::read_inventory(fs::path(*options.inventory));
        if (!loaded) return std::unexpected(failure(kExitBadInput, loaded.error()));
        if (!common::trim(*options.inventory).empty()) inventory = std::move(*loaded);
    }

    // Taken before anything is removed or written: one build per folder, whichever
    // program runs it.
    auto build = bundle::BundleBuild::begin(layout, "choose another --out folder");
    if (!build) {
        BuildFailure refused = failure(kExitBuildFailed, build.error());
        // The result file is the running build's to write.
        refused.result_file_kept = common::says_build_running(build.error());
        return std::unexpected(std::move(refused));
    }
    // No document may describe a bundle that is not there: the last one goes as the
    // build starts, and this build's takes its name once it is written whole.
    (void)common::remove_file(result_file_path(options));

    BuildResult result = new_build_result(options);

    const pipeline::BuildContext context{runtime, sink, engine};
    pipeline::BuildRequest request{.version = options.version,
                                   .staging_dir = build->work_dir(),
                                   .profiles = options.delta ? std::vector<std::string>{} : options.profiles,
                                   .proxy = options.proxy,
                                   .inventory = std::move(inventory),
                                   .iso = options.iso};
    auto built = runtime
                     .spawn([&]() -> Outcome<pipeline::BuiltBundle> {
                         if (options.delta) return pipeline::run_delta_build(context, std::move(request));
                         return pipeline::build_full_release(context, request);
                     })
                     .join();
    // A step's failure as the operator reads it: in the layout folder's name.
    auto explained = [&](Failure failed) {
        failed.text = build->explain(std::move(failed.text));
        return std::unexpected(pipeline_failure(std::move(failed)));
    };
    if (!built) return std::unexpected(failure(kExitBuildFailed, built.error()));
    if (!*built) return explained(std::move(built->error()));
    const pipeline::BuiltBundle& bundle = **built;

    // Every digest the steps below take on the way (the compressed archive as it is
    // written, the checksum walk, the ISO as it streams) serves the artifact list too,
    // so no file of the bundle is read a second time only to hash it.
    common::FileDigests digests;
    std::optional<fs::path> iso;
    std::optional<bundle::MasteredIso> image;
    if (options.iso) {
        iso = out / iso_file_name(options.delta, options.version);
        auto mastered = bundle::master_bundle_iso(build->work_dir().string(), iso->string(), options.version, digests);
        if (!mastered) return explained(std::move(mastered.error()));
        image = std::move(*mastered);
    } else if (auto sums = bundle::refresh_sha256sums(build->work_dir(), digests); !sums) {
        // Mastering writes its own just before the ISO tool runs; a folder gets one here,
        // so `sha256sum -c` always checks what this build made.
        return std::unexpected(failure(kExitBuildFailed, build->explain(sums.error())));
    }

    // The bundle is whole: it and its ISO take their names, one step each.
    if (auto placed = build->commit(); !placed) return std::unexpected(failure(kExitBuildFailed, placed.error()));
    if (image) {
        if (auto placed = bundle::put_iso_in_place(*image, digests); !placed)
            return std::unexpected(failure(kExitBuildFailed, placed.error()));
    }

    const pipeline::BuildSummary& summary = bundle.summary;
    result.version = bundle.manifest.version;
    result.kind = std::string(bundle::to_text(summary.kind));
    result.fallback_full = summary.fallback_full;
    result.profiles = summary.profiles;
    result.storage = std::string(bundle::to_text(summary.storage));
    result.images_total = summary.images_total;
    result.images_packed = summary.images_packed;
    result.warnings = summary.warnings;
    // What the media will lack or show otherwise (an undefined profile, a name Joliet
    // changes) is said on the terminal too, not only in the document.
    if (image) result.warnings.insert(result.warnings.end(), image->warnings.begin(), image->warnings.end());
    for (const auto& warning : result.warnings)
        standard_error->write(fmt::format("warning: {}\n", common::escape_control_characters(warning)));
    result.message = summary.message;

    auto artifacts = collect_artifacts(layout, iso, digests);
    if (!artifacts) return std::unexpected(failure(kExitBuildFailed, artifacts.error()));
    if (iso) result.iso_path = iso->string();
    result.artifacts = std::move(*artifacts);
    result.status = "ok";
    return result;
}

}  // namespace baydock::cli
