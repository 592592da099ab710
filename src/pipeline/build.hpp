// What a front end hands a build and what it gets back: one request record, the context
// lent for the build's length, and the summary both front ends show.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bundle/inventory.hpp"
#include "bundle/manifest.hpp"
#include "common/progress.hpp"
#include "common/result.hpp"
#include "common/runtime.hpp"
#include "images/docker_engine.hpp"
#include "pipeline/release_download.hpp"

namespace baydock::pipeline {

// One build as the operator asked for it.
struct BuildRequest {
    std::string version;                  // as given: trimmed, and resolved when it is a dist tag
    // The folder the bundle is written into, created when missing: a build's own folder
    // (bundle::BundleBuild), which the steps fill; the build removes it when it fails.
    std::filesystem::path staging_dir;
    std::vector<std::string> profiles;    // requested names; may hold "all"
    std::optional<std::string> proxy;     // for the release server only; docker pulls ignore it
    // A patch build's appliance, loaded by the caller (read_delta_inventory) before
    // anything is downloaded; none builds a full bundle of every profile instead.
    std::optional<bundle::Inventory> inventory;
    // The bundle will be mastered into an ISO: what the ISO tools cannot take (a path
    // too long for them) is refused as the release is unpacked, before any image is
    // pulled.
    bool iso = false;
};

// What the front end lends every step of one build: the runtime whose workers run it and
// whose blocking pool runs docker, the progress sink (null drops events) and the engine.
// The sink and the engine are shared with the background tasks while they run.
struct BuildContext {
    common::Runtime& runtime;
    common::ProgressSink sink;
    images::SharedDockerEngine engine;
};

// The outcome of a full or delta build, for the front ends. The field order is also the
// order of the keys wherever it is serialised.
struct BuildSummary {
    bundle::BundleKind kind = bundle::BundleKind::full;
    bool fallback_full = false;    // a full bundle was built because no inventory was given
    uint64_t images_total = 0;     // images the bundle's profiles need
    uint64_t images_packed = 0;    // images written into images.tar
    std::vector<std::string> profiles;
    bundle::StorageState storage = bundle::StorageState::enabled;
    std::string message;           // one sentence for the operator
    std::vector<std::string> warnings;

    bool operator==(const BuildSummary&) const = default;
};

// A finished build: the manifest it wrote into the folder, and its summary.
struct BuiltBundle {
    bundle::BundleManifest manifest;
    BuildSummary summary;
};

// Describes the full bundle that `manifest` records; `fallback_full` when it was built
// because no inventory was given.
BuildSummary full_build_summary(const bundle::BundleManifest& manifest, bool fallback_full);

// The inventory of a patch build from the path the operator gave: none for an absent or
// blank path (the build falls back to a full bundle), else read_inventory's result for
// the trimmed path, its failure a bad-input one.
[[nodiscard]] Outcome<std::optional<bundle::Inventory>> read_delta_inventory(const std::optional<std::string>& path);

}  // namespace baydock::pipeline
