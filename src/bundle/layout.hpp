// The names of the files a bundle folder holds: the one list every step that reads or
// writes the folder goes by, so a name is spelled once.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace baydock::bundle::layout
