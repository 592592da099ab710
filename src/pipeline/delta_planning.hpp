// Delta planning: which of a downloaded release's images an installed appliance lacks,
// and the patch bundle that carries only those (or only the configuration when it lacks
// none), described for the front ends in the same summary a full build gets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/compose_profiles.hpp"
#include "bundle/inventory.hpp"
#include "common/progress.hpp"
#include "common/result.hpp"
#include "common/runtime.hpp"
#include "images/docker_engine.hpp"
#include "images/image_ref.hpp"
#include "pipeline/build.hpp"

namespace baydock::pipeline {

// Everything the planning task needs. It is moved whole into the task, which owns it
// until it ends; only the engine and the sink stay shared with the front end, and the
// runtime is lent for the task's length.
struct DeltaRequest {
    std::filesystem::path staging_dir;    // holds the extracted release
    std::string version;                  // the resolved release version
    std::vector<std::string> profiles;    // requested names; may hold "all"; empty: the inventory's
    bundle::Inventory inventory;
    std::optional<std::string> platform;  // for every pull and the save
    images::SharedDockerEngine engine;
    common::ProgressSink sink;            // null drops the events
    common::Runtime& runtime;             // runs the task; its blocking pool runs the pulls
};

// What the appliance holds, as two sets: registry digests ("sha256:...") and image
// references in their normalised form (normalize_image_ref).
struct HeldImages {
    std::set<std::string> digests;
    std::set<std::string> references;
};

// The held sets of an inventory. A `ref` that is blank or starts with "sha256:" (an
// image id, not a name) counts for nothing; "name@digest" gives the digest, and the name
// too when it has a tag; `repo_digests` give their digests; `id` is not consulted.
HeldImages held_images(std::span<const bundle::InventoryImage> images);

// One step of the filter over the required entries: the next entry at or after
// `position` that the appliance lacks (`position` moves past it), or null once the list
// is used up. A pinned entry is held only by its digest, never by its tag; an unpinned
// one only by its normalised reference.
const images::DigestEntry* next_missing_image(std::span<const images::DigestEntry> required, size_t& position,
                                              const HeldImages& held);

// Copies of the required entries that the appliance lacks, in their order.
std::vector<images::DigestEntry> missing_images(std::span<const images::DigestEntry> required,
                                                std::span<const bundle::InventoryImage> inventory_images);

// The value under "storage" (exact key), or none. Storage counts as disabled only when
// this is false.
std::optional<bool> storage_preference(const std::map<std::string, bool>& preferences);

// Emits "config_only" at 100 with this message and every other figure 0.
void config_only_event(const common::ProgressSink& sink, std::string message);

// The profiles a patch bundle carries: what the front end asked for, what the appliance
// runs and the storage profile the appliance wants unless it opted out, each kept when
// the release defines it; the names the release does not define, other than "storage",
// are `ignored` (the summary warns of them).
struct DeltaProfiles {
    std::vector<std::string> selected;  // distinct, in byte order
    std::vector<std::string> ignored;
    bool storage_disabled = false;      // the inventory's "storage" preference is false
};
DeltaProfiles plan_delta_profiles(const bundle::ComposeFile& compose, std::span<const std::string> requested,
                                  const bundle::Inventory& inventory);

// The one sentence of a patch build's summary for its kind, the images the bundle's
// profiles need and those it packed.
std::string delta_summary_message(bundle::BundleKind kind, size_t required, size_t packed);

// Plans and writes the patch bundle in the staging folder: bundle-profiles and the
// filtered image-digests.tsv, images.tar with exactly the missing images (none, and no
// stale archive either, when nothing is missing) and bundle-manifest.json; returns the
// manifest and the summary. The compose file and the image list are each read once.
// What was written before a failure stays.
//
// Blocking (file work, and pulls and a docker save through the engine for minutes):
// run it on the runtime's blocking pool.
[[nodiscard]] Result<BuiltBundle> assemble_delta_bundle(DeltaRequest request);

}  // namespace baydock::pipeline
