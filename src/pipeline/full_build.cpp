// build_full_release and its two blocking tasks; see full_build.hpp for the contract.
#include "pipeline/full_build.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "bundle/compose_profiles.hpp"
#include "bundle/manifest.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "images/image_packing.hpp"
#include "images/image_ref.hpp"
#include "pipeline/release_download.hpp"

namespace baydock::pipeline {
namespace {

constexpr std::string_view kDefaultPlatform = "linux/amd64";

common::ProgressEvent stage_with_archive_size(std::string status, std::string message, uint64_t archive_bytes) {
    common::ProgressEvent event;
    event.percentage = 100.0;
    event.bytes_downloaded = archive_bytes;
    event.total_bytes = archive_bytes;
    event.status = std::move(status);
    event.message = std::move(message);
    return event;
}

// What bundle-profiles says, trimmed; none when it cannot be read as text. An empty
// file gives an empty text, which the manifest keeps apart from none.
std::optional<std::string> read_profiles_text(const std::filesystem::path& staging_dir) {
    auto text = common::read_text_beneath(staging_dir, "bundle-profiles");
    if (!text) return std::nullopt;
    return std::string(common::trim(*text));
}

}  // namespace

void emit_proxy_note(const std::optional<std::string>& proxy, const common::ProgressSink& sink) {
    // Pulls are made by the daemon, which never sees the proxy given here.
    if (!proxy || common::trim(*proxy).empty()) return;
    common::ProgressEvent note;
    note.status = "pulling_images";
    note.message =
        "Note: image pulls are made by the Docker daemon and do not use the app proxy; configure the proxy in Docker.";
    common::emit_progress(sink, std::move(note));
}

std::optional<std::string> image_platform() {
    const char* value = std::getenv("OV_IMAGE_PLATFORM");
    if (value == nullptr || !common::is_valid_utf8(value)) return std::string(kDefaultPlatform);
    auto trimmed = common::trim(value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

Result<void> check_docker_task(images::SharedDockerEngine engine) {
    auto available = engine->check_available();
    engine.reset();
    return available;
}

Result<std::vector<images::ManifestImage>> pack_release_images(std::filesystem::path staging_dir,
                                                               std::optional<std::string> platform,
                                                               images::SharedDockerEngine engine,
                                                               common::ProgressSink sink) {
    const auto list_path = staging_dir / "image-digests.tsv";
    auto text = common::read_text_beneath(staging_dir, "image-digests.tsv");
    if (!text) {
        return fail(fmt::format("Cannot pack images: {} is missing or unreadable: {}", list_path.string(),
                                text.error()));
    }
    auto entries = images::parse_image_digests(*text);
    if (entries.empty()) {
        return fail(
            "Cannot pack images: image-digests.tsv lists no images for the selected profiles. A Full Release "
            "bundle must contain its images.");
    }
    const common::ProgressCallback emit = [&sink](common::ProgressEvent event) {
        common::emit_progress(sink, std::move(event));
    };
    return images::pack_images(staging_dir, entries, *engine, platform, emit);
}

Result<std::string> build_full_release(common::Runtime& runtime, std::string version,
                                       const std::filesystem::path& staging_dir,
                                       std::span<const std::string> profiles, std::optional<std::string> proxy,
                                       const common::ProgressSink& sink, const images::SharedDockerEngine& engine) {
    auto checked = runtime.spawn_blocking([engine]() mutable { return check_docker_task(std::move(engine)); }).join();
    if (!checked) return fail(fmt::format("Docker availability check failed: {}", checked.error()));
    if (!*checked) return fail(checked->error());

    auto downloaded = download_release_bundle(std::move(version), staging_dir, proxy, sink);
    if (!downloaded) return fail(downloaded.error());
    const uint64_t archive_bytes = downloaded->archive_bytes;

    common::emit_progress(sink, stage_with_archive_size("filtering", "Filtering compose profiles...", archive_bytes));

    auto selected = bundle::apply_profile_selection(staging_dir, profiles);
    if (!selected) return fail(selected.error());

    emit_proxy_note(proxy, sink);

    auto packed = runtime
                      .spawn_blocking([dir = staging_dir, platform = image_platform(), engine, sink]() mutable {
                          return pack_release_images(std::move(dir), std::move(platform), std::move(engine),
                                                     std::move(sink));
                      })
                      .join();
    if (!packed) return fail(fmt::format("Image packing task failed: {}", packed.error()));
    if (!*packed) return fail(packed->error());

    const bool storage = std::find(selected->begin(), selected->end(), "storage") != selected->end();
    auto manifest = bundle::new_bundle_manifest(downloaded->version, "full", std::move(*selected),
                                                read_profiles_text(staging_dir), storage ? "enabled" : "disabled",
                                                std::move(**packed));
    if (auto written = bundle::write_bundle_manifest(staging_dir, manifest); !written) return fail(written.error());

    common::emit_progress(sink, stage_with_archive_size(
                                    "completed", "Bundle downloaded, filtered, and all images packed into images.tar.",
                                    archive_bytes));
    return std::string("Success");
}

}  // namespace baydock::pipeline
