// Image references as text: the release's digest list and the rules by which a reference
// written in different but equivalent ways is recognised as the same image.
//
// None of these contact a registry; they work on the text alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace baydock::images {

// The default public registry, whose host prefixes are dropped from references before
// they are compared. Checked in this order, each removed at most once.
struct DefaultRegistry {
    static constexpr std::string_view kShortName = "docker.io";
    static constexpr std::string_view kIndexHost = "index.docker.io";
    static constexpr std::string_view kRegistryHost = "registry-1.docker.io";
    // Its namespace for official images ("library/nginx" is "nginx").
    static constexpr std::string_view kOfficialNamespace = "library/";
};

// One image line of image-digests.tsv.
struct DigestEntry {
    std::string ref;                    // field 1, trimmed, exactly as listed
    std::optional<std::string> digest;  // field 2 without leading "@"; absent when empty

    bool operator==(const DigestEntry&) const = default;
};

// The image lines of image-digests.tsv in file order. Never fails: blank lines and
// comments ("#" at the start of the trimmed line) are skipped, and a file without images
// gives an empty list, which callers turn into their own error.
std::vector<DigestEntry> parse_image_digests(std::string_view text);

// The text before the first "@" (the whole text without one). No trimming.
std::string ref_without_digest(std::string_view ref);

// The text after the first "@"; nothing without one. A trailing "@" gives "", which
// counts as a digest being present.
std::optional<std::string> ref_digest(std::string_view ref);

// True when the last "/"-separated segment of the reference without its digest holds a
// ":" (so a registry port is not a tag). No trimming.
bool ref_has_tag(std::string_view ref);

// The trimmed reference without digest and without tag; registry host and path kept.
std::string ref_without_tag(std::string_view ref);

// The canonical form every comparison of references uses: trimmed, digest dropped, the
// default registry's host prefixes and "library/" removed, ":latest" added when there
// is no tag.
std::string normalize_image_ref(std::string_view ref);

}  // namespace baydock::images
