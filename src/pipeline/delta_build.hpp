// The whole patch-bundle build as both front ends run it: inventory, release download,
// delta planning on the blocking pool, completion; a full bundle when no inventory is
// given.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bundle/inventory.hpp"
#include "common/progress.hpp"
#include "common/result.hpp"
#include "common/runtime.hpp"
#include "images/docker_engine.hpp"
#include "pipeline/delta_planning.hpp"

namespace baydock::pipeline {

// Builds the patch bundle for the appliance that `inventory_path` describes into
// `staging_dir`. An absent or blank path builds a full bundle of every profile instead
// (`fallback_full` in the summary). The inventory is read before anything is
// downloaded, so an unusable one costs no transfer.
//
// Call it from a worker thread of `runtime`: it blocks there on the network, and waits
// on the runtime's blocking pool for the planning. It stops at the first failure with
// that step's text; files already written stay. "completed" is emitted only on success.
[[nodiscard]] Result<BuildSummary> run_delta_build(common::Runtime& runtime, std::string version,
                                                   const std::filesystem::path& staging_dir,
                                                   const std::optional<std::string>& inventory_path,
                                                   std::vector<std::string> profiles,
                                                   const std::optional<std::string>& proxy,
                                                   const common::ProgressSink& sink,
                                                   const images::SharedDockerEngine& engine);

// The same run from an inventory the caller has loaded already: the file is read once,
// so what was checked is what the delta is planned against. Starts at the download.
[[nodiscard]] Result<BuildSummary> run_delta_build(common::Runtime& runtime, std::string version,
                                                   const std::filesystem::path& staging_dir,
                                                   bundle::Inventory inventory, std::vector<std::string> profiles,
                                                   const std::optional<std::string>& proxy,
                                                   const common::ProgressSink& sink,
                                                   const images::SharedDockerEngine& engine);

}  // namespace baydock::pipeline
