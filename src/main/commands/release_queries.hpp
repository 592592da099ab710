// What the page can build, asked before a build starts: which version a release channel
// points to (`query_releases`), and which compose profiles a release offers
// (`list_profiles`). Neither writes anything to disk; nothing is cached or retried.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "main/commands/arguments.hpp"

namespace baydock::commands {

// The pointer file of a named channel ("stable" -> "latest-stable.txt"; also "latest",
// "beta", "dev"), matched exactly; nothing for any other text.
std::optional<std::string_view> channel_pointer_file(std::string_view channel);

// One version for a channel: a named channel's pointer file read as it is; "custom" takes
// `custom_version`; any other text is itself the version, resolved through its dist tag
// when it ends in "@rc", and probed with HEAD on its bundle archive. Every version that
// reaches a URL or the answer passes check_release_version first. Blocks on the network.
[[nodiscard]] Result<std::vector<std::string>> query_releases(const QueryReleasesArgs& request);

// The compose profiles of a release, from the first docker-compose.yml of its bundle
// archive that lies at most one folder deep. The archive is read as a gzip tar stream
// straight from the reply and the download stops at that entry, so memory does not grow
// with the archive. Blocks on the network.
[[nodiscard]] Result<std::vector<std::string>> list_profiles(const ListProfilesArgs& request);

// A reply's body piece by piece, as HttpResponse::next_chunk gives it: nullopt at its end.
using BodyChunks = std::function<Result<std::optional<std::string_view>>()>;

// The whole first docker-compose.yml at most one folder deep of a gzip tar stream, pulled
// from `next_chunk` no further than that entry. Errors: "Failed to read bundle entry: {}",
// "docker-compose.yml not found in release bundle", "Failed to read docker-compose.yml
// from bundle: {}" (not UTF-8, over 16 MiB), and "Failed to read bundle for profile
// discovery: {}" with the body's own error whenever pulling the body failed.
[[nodiscard]] Result<std::string> read_bundle_compose_file(const BodyChunks& next_chunk);

// True when a tar entry path names docker-compose.yml with fewer than three components
// (a leading "/" or "." counts as one; repeated "/" and later "." do not).
bool is_bundle_compose_entry(std::string_view path);

}  // namespace baydock::commands
