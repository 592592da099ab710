// What the page can build, asked before a build starts: which version a release channel
// points to (`query_releases`), and which compose profiles a release offers
// (`list_profiles`). Neither writes anything to disk; nothing is cached or retried.
#pragma once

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

// True when a tar entry path names docker-compose.yml with fewer than three components
// (a leading "/" or "." counts as one; repeated "/" and later "." do not).
bool is_bundle_compose_entry(std::string_view path);

}  // namespace baydock::commands
