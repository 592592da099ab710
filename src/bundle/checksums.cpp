#include "bundle/checksums.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "bundle/tree_walk.hpp"
#include "common/fs.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"

namespace baydock::bundle {
namespace {

// Path components the way a path comparison sees them: repeated separators, a trailing
// separator and "." components carry no meaning.
std::vector<std::string_view> components(std::string_view path, bool& absolute) {
    absolute = path.starts_with('/');
    return common::path_components(path);
}

Result<std::string> relative_to(const std::filesystem::path& root, const std::filesystem::path& path) {
    bool root_absolute = false, path_absolute = false;
    auto root_parts = components(root.native(), root_absolute);
    auto path_parts = components(path.native(), path_absolute);
    if (root_absolute != path_absolute || root_parts.size() > path_parts.size() ||
        !std::equal(root_parts.begin(), root_parts.end(), path_parts.begin()))
        return fail("prefix not found");
    std::string relative;
    for (size_t i = root_parts.size(); i < path_parts.size(); ++i) {
        if (!relative.empty()) relative += '/';
        relative += path_parts[i];
    }
    return relative;
}

}  // namespace

Result<std::string> sha256_file(const std::filesystem::path& path) { return common::sha256_of_file(path); }

std::optional<std::string> checksum_name_fault(std::string_view path) {
    if (auto fault = common::line_name_fault(path)) return fault;
    if (path == "-") return "`sha256sum -c` reads standard input in place of a file named -";
    return std::nullopt;
}

Result<void> collect_sha256sums(const std::filesystem::path& root, const std::filesystem::path& dir,
                                std::vector<ChecksumEntry>& entries) {
    common::FileDigests none;
    return collect_sha256sums(root, dir, entries, none);
}

Result<void> collect_sha256sums(const std::filesystem::path& root, const std::filesystem::path& dir,
                                std::vector<ChecksumEntry>& entries, common::FileDigests& known) {
    return walk_tree(dir, [&](const TreeFile& file) -> Result<void> {
        auto relative = relative_to(root, file.path);
        if (!relative) return fail(relative.error());
        if (*relative == layout::kChecksumsFile) return {};
        // The last guard of the file's format: a name that is not one line of UTF-8 would
        // break its line, or forge another one that `sha256sum -c` then follows.
        if (auto fault = checksum_name_fault(*relative))
            return fail(fmt::format("Cannot list `{}` in {}: {}", common::escape_outside_text(*relative),
                                    (root / layout::kChecksumsFile).string(), *fault));
        // Opened below the walked folder as the walk found it, not by its path again.
        auto input = file.root.open_file(file.relative);
        if (!input) return fail(walk_error(dir, file.relative, input.error()));
        auto digest = common::sha256_of_file(*input, known);
        if (!digest) return fail(walk_error(dir, file.relative, digest.error()));
        entries.push_back(ChecksumEntry{std::move(*relative), std::move(*digest)});
        return {};
    });
}

Result<void> refresh_sha256sums(const std::filesystem::path& dir) {
    common::FileDigests none;
    return refresh_sha256sums(dir, none);
}

Result<void> refresh_sha256sums(const std::filesystem::path& dir, common::FileDigests& known) {
    std::vector<ChecksumEntry> entries;
    if (auto walked = collect_sha256sums(dir, dir, entries, known); !walked) return walked;
    // std::string compares as unsigned bytes: UTF-8 byte order, a prefix first. Every
    // path is listed once, so the file never depends on the order the system lists
    // entries in.
    std::sort(entries.begin(), entries.end(),
              [](const ChecksumEntry& a, const ChecksumEntry& b) { return a.path < b.path; });

    std::string text;
    for (const auto& entry : entries) text += fmt::format("{}  {}\n", entry.digest, entry.path);

    auto file = common::OutputFile::create(dir / layout::kChecksumsFile);
    if (!file) return fail(file.error());
    if (auto written = file->write_all(text); !written) return written;
    struct stat written {};
    if (::fstat(file->fd(), &written) == 0) {
        common::Sha256 hash;
        hash.update(text);
        if (auto digest = hash.hex_digest()) known.remember(written, std::move(*digest));
    }
    return file->close();
}

}  // namespace baydock::bundle
