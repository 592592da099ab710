// The whole patch-bundle build as both front ends run it: release download, delta
// planning on the blocking pool, completion; a full bundle when no inventory is given.
#pragma once

#include "common/result.hpp"
#include "pipeline/build.hpp"

namespace baydock::pipeline {

// Builds the patch bundle of `request` for the appliance its inventory describes. Without
// an inventory it builds a full bundle of every profile instead (`fallback_full` in the
// summary). The caller loads the inventory (read_delta_inventory) before calling, so an
// unusable one costs no transfer and what was checked is what the delta is planned
// against.
//
// Call it from a worker thread of the context's runtime: it blocks there on the network,
// and waits on the runtime's blocking pool for the planning. It stops at the first
// failure with that step's text; files already written stay. "completed" is emitted only
// on success.
[[nodiscard]] Outcome<BuiltBundle> run_delta_build(const BuildContext& context, BuildRequest request);

}  // namespace baydock::pipeline
