// Whether a folder is a bundle of ours to reuse.
#include "bundle/layout.hpp"

#include <system_error>

#include <fmt/format.h>

#include "bundle/bundle_file.hpp"
#include "bundle/manifest.hpp"
#include "common/fs.hpp"
#include "common/os_error.hpp"

namespace baydock::bundle::layout {
namespace fs = std::filesystem;

namespace {

// The manifest is what only a finished build of ours leaves: a folder that holds one is
// that build's whole output. Read by the bundle-file rules (no link, bounded).
bool holds_our_manifest(const fs::path& folder) {
    auto text = read_bundle_text(folder, kManifestFile);
    if (!text) return false;
    auto manifest = parse_bundle_manifest(*text);
    return manifest && manifest->builder.name == kBuilderName;
}

}  // namespace

Result<void> check_reusable_folder(const fs::path& folder, std::string_view alternative) {
    bool holds_anything = false;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return {};
    if (!ec && it != fs::directory_iterator()) holds_anything = true;
    if (ec) return fail(fmt::format("Cannot list {}: {}", folder.string(), common::os_error_text(ec.value())));
    if (!holds_anything || holds_our_manifest(folder)) return {};
    return fail(fmt::format("{} holds files that are not a bundle built here: move them away or {}", folder.string(),
                            alternative));
}

}  // namespace baydock::bundle::layout
