// Release download: dist tag, streamed archive with throttled progress, unpacking,
// flattening, the standalone image list and the legacy guard, in that order.
#include "pipeline/release_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <limits>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "bundle/checksums.hpp"
#include "bundle/layout.hpp"
#include "common/beneath_cursor.hpp"
#include "common/fs.hpp"
#include "common/http_client.hpp"
#include "common/os_error.hpp"
#include "common/stop.hpp"
#include "common/text.hpp"
#include "pipeline/archive_extract.hpp"
#include "pipeline/legacy_guard.hpp"
#include "pipeline/release_server.hpp"

namespace baydock::pipeline {

namespace fs = std::filesystem;

namespace {

constexpr double kMiB = 1048576.0;

// Outputs of an earlier build that a new download must not leave behind, in the order
// they are removed. A build's own folder starts empty (bundle::BundleBuild); this keeps
// a caller that hands an earlier folder from pairing the new release with the old one's
// files. The compose file is among them: left in place, it would keep a nested archive
// from being flattened; and checksums of an earlier build would describe other files.
constexpr std::string_view kStaleFiles[] = {
    bundle::layout::kImageDigestsFile, bundle::layout::kImagesArchive,  bundle::layout::kCompressedImagesArchive,
    bundle::layout::kProfilesFile,     bundle::layout::kLegacyDeltaManifestFile, bundle::layout::kManifestFile,
    bundle::layout::kComposeFile,      bundle::layout::kChecksumsFile};

bool lexists(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool is_real_directory(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<std::vector<std::string>> list_names(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    if (ec) return fail(common::os_error_text(ec.value()));
    return names;
}

// Lifting the nested folder moves everything in it one level up, beside what the top
// of the staging folder already holds, and takes the folder's own name away: each link
// is judged where it will stand, resolved through the top as it will be then, before
// anything moves. A lifted link must stay inside; any link that reaches something now
// must still reach something then (a link at the top into the nested folder would not).
Result<void> check_links_once_lifted(const fs::path& staging_dir, const fs::path& nested) {
    common::UniqueFd root(::open(staging_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    common::UniqueFd folder(::open(nested.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root || !folder) return fail(common::last_os_error());
    auto names = common::folder_names(folder.get());
    if (!names) return fail(names.error());
    const std::string nested_name = nested.filename().string();
    const common::LiftedTop top{folder.get(), nested_name, {names->begin(), names->end()}};
    return common::visit_tree(root.get(), [&](int, std::string_view relative, const struct stat& st) -> Result<void> {
        if (!S_ISLNK(st.st_mode)) return {};
        std::vector<std::string> folders;
        for (std::string_view part : common::path_components(relative)) folders.emplace_back(part);
        const std::string leaf = std::move(folders.back());
        folders.pop_back();
        const std::string first = folders.empty() ? leaf : folders.front();
        // What stands at the top under a lifted name is replaced, links inside it and all.
        if (first != nested_name && top.names.contains(first)) return {};
        const bool lifted = first == nested_name;
        auto now = common::link_reach(root.get(), folders, leaf);
        if (!now) return fail(now.error());
        std::vector<std::string> then_folders = folders;
        if (lifted) then_folders.erase(then_folders.begin());
        auto then = common::link_reach(root.get(), then_folders, leaf, &top);
        if (!then) return fail(then.error());

        std::error_code ec;
        const fs::path target = fs::read_symlink(staging_dir / relative, ec);
        const std::string shown_target = common::escape_outside_text(target.native());
        if (*then == common::LinkReach::outside && (lifted || *now != common::LinkReach::outside)) {
            std::string where = lifted ? std::string(relative.substr(nested_name.size() + 1)) : std::string(relative);
            return fail(fmt::format("Failed to flatten bundle layout: the symbolic link `{}` would point outside `{}` "
                                    "once lifted to the top (to `{}`)",
                                    common::escape_outside_text(where), staging_dir.string(), shown_target));
        }
        if (*then == common::LinkReach::nowhere && *now != common::LinkReach::nowhere)
            return fail(fmt::format("Failed to flatten bundle layout: the symbolic link `{}` would point to nothing "
                                    "once `{}` is lifted to the top (to `{}`)",
                                    common::escape_outside_text(relative),
                                    common::escape_outside_text(nested_name), shown_target));
        return {};
    });
}

// The files the build writes at the top of the bundle, or rewrites there.
constexpr std::string_view kWrittenFiles[] = {
    bundle::layout::kImageDigestsFile, bundle::layout::kProfilesFile,  bundle::layout::kImagesArchive,
    bundle::layout::kCompressedImagesArchive, bundle::layout::kManifestFile, bundle::layout::kChecksumsFile};

// The top of the bundle as the build will use it, once a nested folder has been lifted:
// where the build writes a file, the release may hold only a file (a folder there would
// fail the build after every image was pulled, a link would be written through), and no
// file there may be one that SHA256SUMS cannot list for `sha256sum -c` (a file "-").
Result<void> check_bundle_top(const fs::path& staging_dir) {
    for (std::string_view name : kWrittenFiles) {
        struct stat st {};
        if (::lstat((staging_dir / name).c_str(), &st) != 0 || S_ISREG(st.st_mode)) continue;
        return fail(fmt::format("Extraction failed: Cannot unpack `{}`: the release holds {} there, where the build "
                                "writes a file of that name",
                                name, common::file_kind(st.st_mode)));
    }
    constexpr std::string_view kStandardInput = "-";
    struct stat st {};
    if (::stat((staging_dir / kStandardInput).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        if (auto fault = bundle::checksum_name_fault(kStandardInput))
            return fail(fmt::format("Extraction failed: Cannot unpack `{}`: {}", kStandardInput, *fault));
    }
    return {};
}

Result<void> fetch_standalone_digests(const common::HttpClient& client, const std::string& base,
                                      const std::string& version, const fs::path& staging_dir, uint64_t total,
                                      const common::ProgressSink& sink) {
    common::emit_progress(
        sink, common::stage_event("downloading_tsv", "Bundle has no image-digests.tsv; downloading standalone copy...", 100.0, total));
    auto response = client.get(image_digests_url(base, version));
    if (!response) return fail(fmt::format("Failed to initiate digests download: {}", response.error()));
    if (!response->is_success())
        return fail(fmt::format(
            "Release bundle has no image-digests.tsv and the standalone copy could not be downloaded: status {} ({})",
            common::status_text(response->status()), common::redact_url_credentials(image_digests_url(base, version))));
    auto text = response->text(kMaxImageListBytes);
    if (!text) return fail(fmt::format("Failed to read digests response: {}", text.error()));
    if (auto written = common::write_file(staging_dir / bundle::layout::kImageDigestsFile, *text); !written)
        return fail(fmt::format("Failed to write digests file: {}", written.error()));
    return {};
}

}  // namespace

DownloadFigures download_figures(uint64_t received, uint64_t total, std::chrono::nanoseconds elapsed) {
    DownloadFigures figures;
    double seconds = static_cast<double>(elapsed.count()) / 1e9;
    if (seconds > 0) figures.speed_mb = static_cast<double>(received) / kMiB / seconds;
    if (figures.speed_mb > 0 && received < total) {
        double eta = (static_cast<double>(total - received) / kMiB) / figures.speed_mb;
        // 2^64 is exact as a double; anything at or above it saturates.
        figures.eta_secs = eta >= 18446744073709551616.0 ? std::numeric_limits<uint64_t>::max()
                                                         : static_cast<uint64_t>(eta);
    }
    if (total != 0) figures.percentage = static_cast<double>(received) / static_cast<double>(total) * 100.0;
    return figures;
}

bool download_event_due(std::chrono::nanoseconds since_last_event, uint64_t received, uint64_t total) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(since_last_event).count() > 100 || received == total;
}

Result<void> flatten_bundle_layout(const fs::path& staging_dir) {
    if (common::exists_following_links(staging_dir / bundle::layout::kComposeFile)) return {};

    std::optional<fs::path> nested;
    {
        std::error_code ec;
        for (fs::directory_iterator it(staging_dir, ec), end; !ec && it != end; it.increment(ec)) {
            // A link is never taken: its contents would be moved from wherever it points.
            if (!is_real_directory(it->path())) continue;
            if (common::exists_following_links(it->path() / bundle::layout::kComposeFile)) {
                nested = it->path();
                break;
            }
        }
        if (ec) return fail(common::os_error_text(ec.value()));
    }
    if (!nested) return {};
    if (auto links = check_links_once_lifted(staging_dir, *nested); !links) return links;

    auto names = list_names(*nested);
    if (!names) return fail(names.error());

    // The folder moves aside first, so an entry bearing its name can take its place
    // without the rest being removed with it.
    std::set<std::string> taken(names->begin(), names->end());
    fs::path aside;
    for (int n = 0;; ++n) {
        std::string name = nested->filename().string() + (n ? fmt::format(".flattening-{}", n) : ".flattening");
        aside = staging_dir / name;
        if (!taken.contains(name) && !lexists(aside)) break;
    }
    std::error_code ec;
    fs::rename(*nested, aside, ec);
    if (ec) return fail(fmt::format("Failed to flatten bundle layout: {}", common::os_error_text(ec.value())));

    for (const auto& name : *names) {
        fs::path target = staging_dir / name;
        if (lexists(target)) {
            // A link goes as a link: nothing is removed where it points.
            auto removed = is_real_directory(target) ? common::remove_tree(target) : common::remove_file(target);
            if (!removed) return fail(removed.error());
        }
        fs::rename(aside / name, target, ec);
        if (ec) return fail(fmt::format("Failed to flatten bundle layout: {}", common::os_error_text(ec.value())));
    }
    return common::remove_tree(aside);
}

Result<DownloadedRelease> download_release_bundle(std::string_view requested, const fs::path& staging_dir,
                                                  const std::optional<std::string>& proxy,
                                                  const common::ProgressSink& sink, const UnpackLimits& limits) {
    auto client = build_http_client(proxy);
    if (!client) return fail(client.error());

    const std::string_view trimmed = common::trim(requested);
    if (trimmed.empty()) return fail("Version cannot be empty");
    // The version becomes part of URLs and of a file name: it must be a plain release
    // version before anything is requested or written.
    auto resolved = resolve_release_version(*client, trimmed);
    if (!resolved) return fail(resolved.error());
    std::string version = std::move(*resolved);
    std::string base = release_base_url();

    if (auto made = common::create_directories(staging_dir); !made)
        return fail(fmt::format("Failed to create staging directory: {}", made.error()));

    std::string archive_url = release_archive_url(base, version);
    fs::path archive_path = staging_dir / bundle::layout::release_archive_name(version);

    common::emit_progress(sink, {.status = "downloading", .message = "Initiating bundle download..."});
    auto response = client->get(archive_url);
    if (!response) return fail(fmt::format("Failed to initiate download: {}", response.error()));
    if (!response->is_success())
        return fail(fmt::format("Download failed with status: {} ({})", common::status_text(response->status()),
                                common::redact_url_credentials(archive_url)));

    // Only once the release is known to be there.
    for (std::string_view stale : kStaleFiles) (void)common::remove_file(staging_dir / stale);

    const uint64_t total = response->content_length().value_or(0);
    uint64_t received = 0;
    const auto started = std::chrono::steady_clock::now();
    auto last_event = started;

    auto file = common::OutputFile::create(archive_path);
    if (!file) return fail(fmt::format("Failed to create temp archive file: {}", file.error()));
    for (;;) {
        if (auto going = common::check_not_stopped(); !going) return fail(going.error());
        auto chunk = response->next_chunk();
        if (!chunk) return fail(fmt::format("Error downloading chunk: {}", chunk.error()));
        if (!*chunk) break;
        if (auto written = file->write_all(**chunk); !written)
            return fail(fmt::format("Error writing chunk to disk: {}", written.error()));
        received += (*chunk)->size();

        auto now = std::chrono::steady_clock::now();
        DownloadFigures figures = download_figures(received, total, now - started);
        if (download_event_due(now - last_event, received, total)) {
            common::emit_progress(sink, {.percentage = figures.percentage,
                                         .speed_mb = figures.speed_mb,
                                         .eta_secs = figures.eta_secs,
                                         .bytes_downloaded = received,
                                         .total_bytes = total,
                                         .status = "downloading",
                                         .message = fmt::format("Downloading bundle: {:.1f}% completed",
                                                                figures.percentage)});
            last_event = std::chrono::steady_clock::now();
        }
    }
    if (auto closed = file->close(); !closed)
        return fail(fmt::format("Error writing chunk to disk: {}", closed.error()));

    common::emit_progress(sink, common::stage_event("extracting", "Extracting bundle...", 100.0, total));
    {
        auto input = common::InputFile::open(archive_path);
        if (!input) return fail(fmt::format("Failed to open temp archive: {}", input.error()));
        if (auto unpacked = extract_tar_gz(*input, staging_dir, limits); !unpacked)
            return fail(fmt::format("Extraction failed: {}", unpacked.error()));
    }

    if (auto flat = flatten_bundle_layout(staging_dir); !flat) return fail(flat.error());
    if (auto top = check_bundle_top(staging_dir); !top) return fail(top.error());

    if (!common::exists_following_links(staging_dir / bundle::layout::kImageDigestsFile)) {
        if (auto fetched = fetch_standalone_digests(*client, base, version, staging_dir, total, sink); !fetched)
            return fail(fetched.error());
    }

    if (auto clean = check_legacy_images(staging_dir, archive_path, total, sink); !clean) return fail(clean.error());

    (void)common::remove_file(archive_path);
    return DownloadedRelease{.version = std::move(version), .archive_bytes = total};
}

}  // namespace baydock::pipeline
