// The names of the files a bundle folder holds: the one list every step that reads or
// writes the folder goes by, so a name is spelled once; and the one rule by which both
// front ends tell a folder a build of ours may reuse from someone's own.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace baydock::bundle::layout {

// From the release archive.
inline constexpr std::string_view kComposeFile = "docker-compose.yml";
inline constexpr std::string_view kImageDigestsFile = "image-digests.tsv";
// Written by the build.
inline constexpr std::string_view kProfilesFile = "bundle-profiles";
inline constexpr std::string_view kImagesArchive = "images.tar";
inline constexpr std::string_view kCompressedImagesArchive = "images.tar.gz";
inline constexpr std::string_view kManifestFile = "bundle-manifest.json";
inline constexpr std::string_view kChecksumsFile = "SHA256SUMS";
// Left by builds of earlier versions; removed before a new download.
inline constexpr std::string_view kLegacyDeltaManifestFile = "delta-manifest.tsv";

// The release archive, "orvane-bundle-{version}.tar.gz": its name on the release server,
// and the download's file in the folder until it has been unpacked and checked.
inline constexpr std::string_view kReleaseArchivePrefix = "orvane-bundle-";
inline constexpr std::string_view kReleaseArchiveSuffix = ".tar.gz";

inline std::string release_archive_name(std::string_view version) {
    std::string name(kReleaseArchivePrefix);
    name += version;
    name += kReleaseArchiveSuffix;
    return name;
}

// Whether `name` is the release archive of some version.
inline bool is_release_archive_name(std::string_view name) {
    return name.starts_with(kReleaseArchivePrefix) && name.ends_with(kReleaseArchiveSuffix);
}

// Whether a build may take `folder`: it is missing, empty, or holds a
// bundle-manifest.json that a build of ours wrote (a regular file whose builder is
// "ov-baydock"), and then all of it is that build's, stale files included. Anything
// else holds someone's own files, which a build would delete or put onto the media,
// whatever their names: refused with "{folder} holds files that are not a bundle built
// here: move them away or {alternative}", nothing touched. A path that is not a folder
// passes: the build's own first step reports it. A folder that cannot be listed:
// "Cannot list {folder}: {}". Reads only.
[[nodiscard]] Result<void> check_reusable_folder(const std::filesystem::path& folder, std::string_view alternative);

}  // namespace baydock::bundle::layout
