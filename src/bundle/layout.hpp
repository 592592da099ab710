// The names of the files a bundle folder holds: the one list every step that reads or
// writes the folder goes by, so a name is spelled once.
#pragma once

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

}  // namespace baydock::bundle::layout
