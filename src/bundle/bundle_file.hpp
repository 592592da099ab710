// Reading the files of a bundle folder, with one bound for every reader: a release
// archive of a few hundred bytes can unpack into a file of gigabytes, and the compose
// file, the image list and the manifest are read into memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/fs.hpp"
#include "common/result.hpp"

namespace baydock::bundle {

// The most bytes a bundle file may hold to be read: a release's compose file and image
// list are kilobytes, so this is far beyond any real one.
inline constexpr uint64_t kMaxBundleFileBytes = uint64_t{16} << 20;

// "{shown} is {size} bytes, larger than the 16777216 bytes a bundle file may have"
std::string too_large_text(std::string_view shown, uint64_t size);

// The file `name` of the folder `dir`, opened by common::BeneathFolder's rules (links
// followed only within `dir`, regular files only). One larger than kMaxBundleFileBytes
// is refused with too_large_text (shown as `dir` joined with `name`) before a byte of it
// is read.
[[nodiscard]] Result<common::InputFile> open_bundle_file(const std::filesystem::path& dir, std::string_view name);

// The whole file as UTF-8 text ("stream did not contain valid UTF-8" when it is not),
// by the same rules; never more than kMaxBundleFileBytes are held, even when the file
// grows while it is read.
[[nodiscard]] Result<std::string> read_bundle_text(const std::filesystem::path& dir, std::string_view name);

}  // namespace baydock::bundle
