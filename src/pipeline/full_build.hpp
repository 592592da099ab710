// The Full Release build: docker checked, the release downloaded and filtered to the
// requested profiles, every listed image packed into images.tar, the manifest written.
//
// The command-line builder and the desktop build commands call it; the delta build falls
// back to it when no inventory is given.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bundle/compose_profiles.hpp"
#include "bundle/manifest.hpp"
#include "common/progress.hpp"
#include "common/result.hpp"
#include "common/runtime.hpp"
#include "images/docker_engine.hpp"
#include "images/manifest_image.hpp"
#include "pipeline/build.hpp"

namespace baydock::pipeline {

// The platform for docker pulls and saves, from OV_IMAGE_PLATFORM, read on every call:
// "linux/amd64" when unset or not valid UTF-8, none (no "--platform") when empty or
// blank, otherwise the value trimmed.
std::optional<std::string> image_platform();

// The "pulling_images" note that image pulls do not use the release proxy; sent only
// when a proxy text that is not blank was given. The delta build sends it too.
void emit_proxy_note(const std::optional<std::string>& proxy, const common::ProgressSink& sink);

// Body of the blocking task that checks docker: holds its own reference to the engine
// and lets go of it before returning the engine's verdict.
[[nodiscard]] Result<void> check_docker_task(images::SharedDockerEngine engine);

// Body of the blocking task that packs the staging folder's image-digests.tsv into
// images.tar. Owns its copies of everything, so the caller may drop its own references
// while it runs; its events go to `sink` from the blocking thread. The pulls run on
// `runtime`'s blocking pool, which runs this task too. The engine is not checked again:
// build_full_release has just done so.
[[nodiscard]] Result<std::vector<images::ManifestImage>> pack_release_images(
    std::filesystem::path staging_dir, std::optional<std::string> platform, images::SharedDockerEngine engine,
    common::ProgressSink sink, common::Runtime& runtime);

// The names `selection` selected that its compose file does not define (all of them
// when the release has none), in the selection's order.
std::vector<std::string> undefined_profiles(const bundle::ProfileSelection& selection);

// Builds the full bundle of `request` (its inventory is not consulted) and returns the
// manifest it wrote with its summary (full_build_summary, not a fallback), or the first
// failure: a docker that is not usable is the environment's, everything else the
// build's. Requested profiles that the release does not define select nothing; the
// bundle is built without them and the summary warns of them: "Requested profiles not
// defined by {version} were ignored: {names}". Call it from a worker thread of the
// context's runtime: it blocks there on the network, and waits on the runtime's blocking
// pool for the docker check and the packing. Nothing is touched on disk before docker is
// known to be usable.
[[nodiscard]] Outcome<BuiltBundle> build_full_release(const BuildContext& context, const BuildRequest& request);

}  // namespace baydock::pipeline
