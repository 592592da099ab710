// The page's build commands: the inventory summary shown before a patch build, the full
// and patch builds into a staging folder, and the ISO of a finished bundle. They own no
// build logic: each calls the pipeline operation the command line calls too, with the
// desktop's progress sink and docker engine, and answers its result unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "common/runtime.hpp"
#include "main/commands/arguments.hpp"
#include "main/commands/command_context.hpp"
#include "main/commands/host.hpp"
#include "pipeline/build.hpp"

namespace baydock::commands {

// The answer of load_inventory; keys in the order of the fields.
struct InventorySummary {
    std::string version;  // as stored, not trimmed
    std::vector<std::string> compose_profiles;
    std::vector<std::string> effective_profiles;
    std::string storage;  // "disabled" only for a stored "storage": false
    uint64_t image_count = 0;
};

common::json::Ordered to_json(const InventorySummary& summary);

// Summarises the inventory at `path` (trimmed first). Reads one file of at most 16 MiB.
[[nodiscard]] Result<InventorySummary> load_inventory(const std::string& path);

// The answer of build_delta_bundle; keys in the order of the summary's fields.
common::json::Ordered to_json(const pipeline::BuildSummary& summary);

// The full build of the page: "Success", or the pipeline's error text unchanged. Its
// events go to the pages as "download-progress" through a clone of `calling`. The
// workspace is built all or nothing (bundle::BundleBuild): refused at once with "A build
// is already running in {folder}" while another build (of either program) holds it, and
// until the new bundle and its SHA256SUMS are whole the workspace keeps the last one.
// Call it from a worker thread of the context's runtime, which it occupies for the whole
// build. The build uses the context's docker engine.
[[nodiscard]] Result<std::string> download_bundle(const CommandContext& context, const WindowHandle& calling,
                                                  const DownloadBundleArgs& request);

// The patch build of the page (a full one of every profile without an inventory path),
// under the same rules as download_bundle.
[[nodiscard]] Result<pipeline::BuildSummary> build_delta_bundle(const CommandContext& context,
                                                                const WindowHandle& calling,
                                                                const BuildDeltaBundleArgs& request);

// Masters `source_dir` into `output_path`; the label is normalised by the mastering step.
// Blocks the calling thread until the ISO tool ends. Holds the folder's build lock, so
// it is refused with "A build is already running in {folder}" while a build holds it.
// The ISO takes its name only once the tool succeeded.
[[nodiscard]] Result<std::string> compile_iso(const CompileIsoArgs& request);

}  // namespace baydock::commands
