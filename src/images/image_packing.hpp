// Image packing: every listed image pulled, pinned to its registry digest and saved with
// one `docker save` into the bundle's images.tar, which is then checked to name them all.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/progress.hpp"
#include "common/result.hpp"
#include "common/runtime.hpp"
#include "images/docker_engine.hpp"
#include "images/image_ref.hpp"
#include "images/manifest_image.hpp"

namespace baydock::images {

// What a caller may ask of a packing beyond the images it lists.
struct PackOptions {
    // The caller found the engine usable just before (the full build checks docker
    // before it downloads anything), so the packing does not ask it again.
    bool engine_checked = false;
};

// Packs `entries` (never empty; the callers refuse an empty list) into
// bundle_dir/images.tar and gives one ManifestImage per entry, in entry order. The
// platform, when given, goes to every pull and to the save. The engine's check comes
// first (unless options.engine_checked): an engine that is not usable touches nothing.
//
// Blocking for minutes (pulls and the save): run it on the blocking pool. Up to four
// pulls run at once, each on a blocking-pool thread of `runtime` (whose pool must have
// threads to spare beyond the ones that wait in packings); every other engine call
// and every event happens on the calling thread, in list order: "Pulling image {i}/{n}"
// as image i's pull starts, its tag, inspection and pin check once every image before
// it has passed them. The first image in list order that fails is the one reported;
// the pulls still running then are stopped and waited for, and nothing is saved. A
// stale images.tar.gz is removed first so it can never ship beside a new archive; from
// the first pull on, any failure removes images.tar too, so a failed packing leaves no
// partial or unchecked archive.
[[nodiscard]] Result<std::vector<ManifestImage>> pack_images(const std::filesystem::path& bundle_dir,
                                                             const std::vector<DigestEntry>& entries,
                                                             const DockerEngine& engine,
                                                             const std::optional<std::string>& platform,
                                                             const common::ProgressCallback& emit,
                                                             common::Runtime& runtime, const PackOptions& options = {});

// The listed references that the archive does not name (empty when all are there).
// Streams through the tar once (no compression), reads only the top-level
// "manifest.json" and "index.json" and skips every other entry's data unread, so memory
// stays small whatever the size of the layers.
[[nodiscard]] Result<std::vector<std::string>> verify_images_tar(const std::filesystem::path& archive,
                                                                 const std::vector<DigestEntry>& entries);

}  // namespace baydock::images
