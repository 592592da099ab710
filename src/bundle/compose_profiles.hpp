// Which compose profiles go into a bundle, and the filtering of its image list to match.
//
// A release's docker-compose.yml groups optional services into profiles. Before images
// are packed, the staging folder gets `bundle-profiles` (the decision) and an
// `image-digests.tsv` without the images of the services that the decision leaves out,
// so every later step sees only what the selected profiles need.
//
// Profile names are compared byte for byte; trimming is Unicode White_Space at both ends.
// Nothing here keeps state; every function is safe to call from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace baydock::bundle {

// One entry of `services`. An absent `profiles` key and `profiles: []` differ: the first
// belongs to every selection, the second to none.
struct ComposeService {
    std::optional<std::string> image;
    std::optional<std::vector<std::string>> profiles;

    bool operator==(const ComposeService&) const = default;
};

// The part of docker-compose.yml the pipeline reads; every other key is ignored.
struct ComposeFile {
    std::map<std::string, ComposeService> services;

    bool operator==(const ComposeFile&) const = default;
};

// Reads a compose document, applying YAML merge keys ("<<") as docker compose does.
// Errors are whole texts: "Failed to parse docker-compose.yml: {}".
[[nodiscard]] Result<ComposeFile> parse_compose_file(std::string_view text);

// The distinct, trimmed, non-empty profile names the services name, in byte order.
[[nodiscard]] Result<std::vector<std::string>> list_compose_profiles(std::string_view text);
std::vector<std::string> compose_profiles(const ComposeFile& file);

// The requested names (trimmed; blanks and "base" skipped; "all" brings every known name)
// as distinct names in byte order. Unknown names stay in the result.
std::vector<std::string> select_profiles(std::span<const std::string> requested,
                                         std::span<const std::string> known);

// The text of `bundle-profiles` and of the manifest's profiles_spec: "all" when known
// names are given and all of them are selected (also when there are none), else the
// selected names joined with "," in their order, else "none".
std::string profiles_spec_text(std::span<const std::string> selected,
                               std::optional<std::span<const std::string>> known);

// The key under which compose images and digest-list lines are matched, so that tags,
// digests and registries do not matter: the reference without digest and tag, reduced
// to its last two "/" pieces ("mirror/team/app:1.2" and "registry:5000/team/app@sha256:..."
// both give "team/app").
std::string repository_short_name(std::string_view reference);

// One step over requested names: the next name (trimmed) at or after `position` that is
// neither blank nor "base"; `position` moves past it. Nothing once the list is used up.
std::optional<std::string_view> next_requested_profile(std::span<const std::string> names,
                                                       size_t& position);

// What a profile selection decided, for the steps after it: nothing needs to read
// bundle-profiles or the compose file again.
struct ProfileSelection {
    std::vector<std::string> profiles;   // the selected names, distinct, in byte order
    std::string spec;                    // what bundle-profiles holds (profiles_spec_text)
    std::optional<ComposeFile> compose;  // the release's compose file; none when it has none

    bool operator==(const ProfileSelection&) const = default;
};

// Selects the profiles for the staging folder, writes `bundle-profiles` and rewrites
// `image-digests.tsv` without the lines of left-out services. A folder without
// docker-compose.yml selects the requested names as they are.
//
// `bundle-profiles` is written before the digest list is read, so a later failure
// leaves it behind; the caller abandons the build on any error. I/O errors are the
// system's own text; bytes that are not UTF-8 give "stream did not contain valid UTF-8".
[[nodiscard]] Result<ProfileSelection> apply_profile_selection(const std::filesystem::path& staging_dir,
                                                               std::span<const std::string> requested);

// The same for a compose file the caller has read and parsed from the folder already.
[[nodiscard]] Result<ProfileSelection> apply_profile_selection(const std::filesystem::path& staging_dir,
                                                               std::span<const std::string> requested,
                                                               ComposeFile compose);

}  // namespace baydock::bundle
