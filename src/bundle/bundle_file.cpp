/*
 * Opens a file beneath a bundle folder and refuses it when fstat reports a size above
 * kMaxBundleFileBytes. read_bundle_text goes through that opener and reads in 64 KiB chunks. It
 * checks the same bound again against the bytes it actually receives, then requires the whole text
 * to be valid UTF-8.
 */
#include "bundle/bundle_file.hpp"

#include <sys/stat.h>

#include <array>

#include <fmt/format.h>

#include "common/os_error.hpp"
#include "common/text.hpp"

namespace baydock::bundle {

std::string too_large_text(std::string_view shown, uint64_t size) {
    return fmt::format("{} is {} bytes, larger than the {} bytes a bundle file may have", shown, size,
                       kMaxBundleFileBytes);
}

Result<common::InputFile> open_bundle_file(const std::filesystem::path& dir, std::string_view name) {
    auto file = common::open_file_beneath(dir, name);
    if (!file) return fail(file.error());
    struct stat st {};
    // The size comes from the descriptor already opened, so it describes the file that will be
    // read and not a path resolved a second time.
    if (::fstat(file->fd(), &st) != 0) return fail(common::last_os_error());
    if (static_cast<uint64_t>(st.st_size) > kMaxBundleFileBytes)
        return fail(too_large_text((dir / name).string(), static_cast<uint64_t>(st.st_size)));
    return file;
}

Result<std::string> read_bundle_text(const std::filesystem::path& dir, std::string_view name) {
    auto file = open_bundle_file(dir, name);
    if (!file) return fail(file.error());
    std::string text;
    std::array<char, 65536> buffer;
    for (;;) {
        auto n = file->read(buffer);
        if (!n) return fail(n.error());
        if (*n == 0) break;
        // Written as a subtraction so that it cannot overflow; text.size() never exceeds the
        // bound, so the subtraction cannot wrap. For example, with 16777200 bytes held and a
        // 20-byte chunk, 20 > 16 fails.
        if (*n > kMaxBundleFileBytes - text.size())
            return fail(fmt::format("{} is larger than the {} bytes a bundle file may have", (dir / name).string(),
                                    kMaxBundleFileBytes));
        text.append(buffer.data(), *n);
    }
    if (!common::is_valid_utf8(text)) return fail(std::string(common::kNotUtf8Text));
    return text;
}

}  // namespace baydock::bundle
