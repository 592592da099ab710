// The steps of one command-line build, in order, and the exit code of each failure.
#include "cli/build_driver.hpp"

#include <algorithm>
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
#include "bundle/iso_tools.hpp"
#include "common/name_lock.hpp"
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

namespace {

// Every form of a path names one file: made absolute, "." and ".." folded, and the links
// of the part that exists resolved.
fs::path comparable(const fs::path& path) {
    std::error_code ec;
    fs::path made = fs::weakly_canonical(fs::absolute(path, ec), ec);
    return ec ? fs::absolute(path).lexically_normal() : made;
}

bool inside(const fs::path& path, const fs::path& folder) {
    auto [end, rest] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return end == folder.end();
}

// Whether `path` holds a result document of ours, which a build describing another
// bundle would leave stale.
bool holds_our_result(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    auto head = common::read_file_prefix(path, 4096);
    return head && head->find(fmt::format("\"schema\": \"{}\"", kResultSchema)) != std::string::npos;
}

}  // namespace

std::optional<std::string> result_path_error(const BuildOptions& options) {
    if (!options.result_json) return std::nullopt;
    const fs::path result = comparable(*options.result_json);
    const fs::path layout = comparable(layout_folder(options));
    if (inside(result, layout))
        return fmt::format("--result-json {} is inside the bundle folder {}: choose a file outside it",
                           *options.result_json, layout_folder(options).string());
    if (options.iso) {
        const fs::path iso = fs::path(options.out) / iso_file_name(options.delta, options.version);
        if (comparable(iso) == result)
            return fmt::format("--result-json {} is the ISO's name: choose another file", *options.result_json);
    }
    return std::nullopt;
}

BuildRun run_build(common::Runtime& runtime, const BuildOptions& options, const images::SharedDockerEngine& engine,
                   const SharedStderr& standard_error) {
    auto failed = [](int code, std::string message) {
        return BuildRun{std::unexpected(failure(code, std::move(message))), std::nullopt};
    };
    const common::ProgressSink sink = progress_sink(std::make_shared<ProgressPrinter>(standard_error));
    const fs::path out(options.out);
    const fs::path layout = layout_folder(options);
    const fs::path result_file = result_file_path(options);

    // An empty --out means the working folder, which exists.
    if (!out.empty()) {
        if (auto made = common::create_directories(out); !made)
            return failed(kExitBuildFailed, fmt::format("Cannot create output directory {}: {}", options.out, made.error()));
    }

    // Taken before anything is read, removed or written: one build per folder, whichever
    // program runs it, and one writer of the ISO.
    bundle::BuildTargets targets{.folder = layout};
    std::optional<fs::path> iso;
    if (options.iso) targets.iso = iso = out / iso_file_name(options.delta, options.version);
    // A result written elsewhere leaves none in the output folder that describes the
    // bundle this build replaces.
    const fs::path default_result = out / "result.json";
    if (comparable(result_file) != comparable(default_result) && holds_our_result(default_result))
        targets.stale.push_back(default_result);
    auto begun = bundle::BundleBuild::begin(targets, "choose another --out folder");
    if (!begun) {
        BuildFailure refused = failure(kExitBuildFailed, begun.error());
        // The result file is the running build's to write.
        refused.result_file_kept = common::says_build_running(begun.error());
        return BuildRun{std::unexpected(std::move(refused)), std::nullopt};
    }
    BuildRun run{std::unexpected(BuildFailure{}), std::move(*begun)};
    bundle::BundleBuild& build = *run.build;
    auto stop_with = [&](BuildFailure why) {
        run.outcome = std::unexpected(std::move(why));
        return std::move(run);
    };
    // No document may describe a bundle that is not there: the last one goes as the
    // build starts, and this build's takes its name with the bundle. (A name that is not
    // a file, /dev/stdout, is only written to.)
    if (struct stat st {}; ::lstat(result_file.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        (void)common::remove_file(result_file);

    // A patch build against an inventory that cannot even be read must stop before
    // anything is downloaded, with its own exit code. The file is read once: the delta
    // run takes what was loaded here. (A blank path that names a file passes this check;
    // the delta run, given no inventory, then builds a full bundle instead.)
    std::optional<bundle::Inventory> inventory;
    if (options.inventory) {
        auto loaded = bundle::read_inventory(fs::path(*options.inventory));
        if (!loaded) return stop_with(failure(kExitBadInput, loaded.error()));
        if (!common::trim(*options.inventory).empty()) inventory = std::move(*loaded);
    }
    // Without an ISO tool the build would only fail after every download and pull.
    if (options.iso && !bundle::find_iso_tool())
        return stop_with(failure(kExitEnvironment, std::string(bundle::kNoIsoToolText)));

    BuildResult result = new_build_result(options);
    const pipeline::BuildContext context{runtime, sink, engine};
    pipeline::BuildRequest request{.version = options.version,
                                   .staging_dir = build.work_dir(),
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
    if (!built) return stop_with(failure(kExitBuildFailed, built.error()));
    if (!*built) {
        Failure step = std::move(built->error());
        step.text = build.explain(std::move(step.text));
        return stop_with(pipeline_failure(std::move(step)));
    }
    const pipeline::BuiltBundle& bundle = **built;

    // Every digest the steps below take on the way (the compressed archive as it is
    // written, the checksum walk, the ISO as it streams) serves the artifact list too,
    // so no file of the bundle is read a second time only to hash it.
    common::FileDigests digests;
    std::vector<std::string> iso_warnings;
    if (options.iso) {
        auto mastered = build.master_iso(options.version, digests);
        if (!mastered) return stop_with(pipeline_failure(std::move(mastered.error())));
        iso_warnings = std::move(mastered->warnings);
    } else if (auto sums = build.write_checksums(digests); !sums) {
        // Mastering writes its own just before the ISO tool runs; a folder gets one here,
        // so `sha256sum -c` always checks what this build made.
        return stop_with(failure(kExitBuildFailed, sums.error()));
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
    result.warnings.insert(result.warnings.end(), iso_warnings.begin(), iso_warnings.end());
    for (const auto& warning : result.warnings)
        standard_error->write(fmt::format("warning: {}\n", common::escape_control_characters(warning)));
    result.message = summary.message;

    // Described as the files will stand once the build is in place.
    auto artifacts = collect_artifacts(
        ArtifactPlaces{.bundle_on_disk = build.work_dir(), .bundle = layout, .iso_on_disk = build.staged_iso(), .iso = iso},
        digests);
    if (!artifacts) return stop_with(failure(kExitBuildFailed, build.explain(artifacts.error())));
    if (iso) result.iso_path = iso->string();
    result.artifacts = std::move(*artifacts);
    result.status = "ok";

    // The result takes its name with the bundle and the ISO; one it cannot be written
    // beside its name is only the warning a failed result file always is.
    if (auto added = build.add_file(result_file, result_text(result)); !added)
        standard_error->write(result_file_warning(result_file, added.error()));
    if (auto placed = build.commit(); !placed) {
        if (!build.committed()) return stop_with(failure(kExitBuildFailed, placed.error()));
        // In place, but a file could not take its name: the next build finishes it.
        standard_error->write(fmt::format("warning: {}\n", common::escape_control_characters(placed.error())));
    }
    run.outcome = std::move(result);
    return run;
}

}  // namespace baydock::cli
