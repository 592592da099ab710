// The first step of every bundle build: the release bundle archive from the release
// server into the staging folder, unpacked, flattened, completed and checked.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/progress.hpp"
#include "common/result.hpp"
#include "pipeline/archive_extract.hpp"

namespace baydock::pipeline {

struct DownloadedRelease {
    std::string version;         // the resolved release version
    uint64_t archive_bytes = 0;  // the archive's length as the reply announced it; 0: none
};

// Downloads release `version` (white space at both ends ignored; "stable@rc" and the
// like are resolved through their dist tag) into `staging_dir`, created when missing.
// Before any request or file, the trimmed text and a dist tag's version must be release
// versions (check_release_version). The folder is a new build's own (bundle::BundleBuild),
// which a failed build removes: nothing is cleaned up here. Once the archive's reply has
// come with a 2xx status, an earlier build's outputs are removed by name (image-digests.tsv,
// images.tar, images.tar.gz, bundle-profiles, delta-manifest.tsv, bundle-manifest.json,
// docker-compose.yml, SHA256SUMS; a failure to remove one is ignored). The archive is streamed to
// "orvane-bundle-{version}.tar.gz" chunk by chunk, unpacked (extract_tar_gz, with
// `limits`), flattened, and its top checked: a folder or link where the build writes a
// file (image-digests.tsv, bundle-profiles, images.tar, images.tar.gz,
// bundle-manifest.json, SHA256SUMS), or a file named "-" that SHA256SUMS cannot list,
// fails with "Extraction failed: Cannot unpack `{name}`: {why}". It is then completed
// with the standalone image-digests.tsv when the bundle has none,
// and checked by the legacy image guard; the archive is removed only after all of that
// succeeded. Files written into the folder replace a symbolic link at their name
// instead of following it. A stop of the program (common/stop.hpp) ends the download
// within a second with its text. A status other than 2xx names the URL asked for:
// "Download failed with status: 404 Not Found ({url})".
//
// Events: "downloading" (once before the request, then at most one per 100 ms and the
// one that completes the announced length), "extracting", "downloading_tsv" (only for
// the standalone list) and the guard's "checking_legacy"; no sink drops them.
//
// Blocks on the network and the disk: run it as a task of the runtime's workers.
[[nodiscard]] Result<DownloadedRelease> download_release_bundle(std::string_view version,
                                                                const std::filesystem::path& staging_dir,
                                                                const std::optional<std::string>& proxy,
                                                                const common::ProgressSink& sink,
                                                                const UnpackLimits& limits = {});

// Lifts the contents of a bundle that sits in one top-level folder into `staging_dir`:
// when the folder has no docker-compose.yml of its own, the first entry (in listing
// order) that is a real folder, not a link, and directly holds one is taken; each of
// its entries replaces the one of the same name at the top (a link there is removed as
// a link), and the emptied folder goes. An entry that bears the folder's own name is
// moved like any other. Nothing changes when no such folder exists.
[[nodiscard]] Result<void> flatten_bundle_layout(const std::filesystem::path& staging_dir);

// The transfer figures of one written chunk. Percentage is not clamped; ETA is 0 without
// an announced length, truncated toward zero, and saturates at the largest value.
struct DownloadFigures {
    double percentage = 0.0;
    double speed_mb = 0.0;  // MiB (1048576 bytes) per second
    uint64_t eta_secs = 0;
};
DownloadFigures download_figures(uint64_t received, uint64_t total, std::chrono::nanoseconds elapsed);

// Whether a chunk gets its "downloading" event: more than 100 whole milliseconds since
// the last one, or the chunk completed the announced length.
bool download_event_due(std::chrono::nanoseconds since_last_event, uint64_t received, uint64_t total);

}  // namespace baydock::pipeline
