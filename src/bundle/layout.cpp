// Whether a folder is a bundle of ours to reuse, and emptying one.
#include "bundle/layout.hpp"

#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/os_error.hpp"

namespace baydock::bundle::layout {
namespace fs = std::filesystem;

namespace {

// The names only a build of ours leaves in its folder: the manifest of a finished build,
// the profile file and image list of one that stopped after the download, or the release
// archive of one that stopped before it was unpacked.
bool is_build_leftover(std::string_view name) {
    return name == kManifestFile || name == kProfilesFile || name == kImageDigestsFile ||
           is_release_archive_name(name);
}

}  // namespace

Result<void> check_reusable_folder(const fs::path& folder, std::string_view alternative) {
    bool holds_anything = false;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return {};
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        if (is_build_leftover(it->path().filename().native())) return {};
        holds_anything = true;
    }
    if (ec) return fail(fmt::format("Cannot list {}: {}", folder.string(), common::os_error_text(ec.value())));
    if (!holds_anything) return {};
    return fail(fmt::format("{} holds files that are not a bundle built here: move them away or {}", folder.string(),
                            alternative));
}

Result<void> clear_folder(const fs::path& folder) {
    std::vector<fs::path> entries;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    if (ec) return fail(fmt::format("Cannot clear {}: {}", folder.string(), common::os_error_text(ec.value())));
    for (const auto& entry : entries) {
        if (auto removed = common::remove_tree(entry); !removed)
            return fail(fmt::format("Cannot clear {}: {}", folder.string(), removed.error()));
    }
    return {};
}

}  // namespace baydock::bundle::layout
