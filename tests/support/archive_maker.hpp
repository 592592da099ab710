// Tar archives built exactly as a test describes them, including names and links that
// no well-behaved tool would write (ustar headers, GNU long names; gzip by the gzip tool).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace baydock::test {

struct ArchiveEntry {
    enum class Type { file, dir, symlink, hardlink, fifo };

    std::string name;  // written as it is: a leading "/" or ".." stays
    Type type = Type::file;
    std::string content;           // a file's bytes
    std::optional<uint64_t> size;  // instead of content: this many pattern bytes
    std::string target;            // of a link
    std::optional<unsigned> mode;  // default 0644, folders 0755
    std::optional<int64_t> mtime;  // default 1700000000
    bool damaged_header = false;   // its header's checksum field zeroed, as a bad disk or transfer leaves it
};

inline ArchiveEntry file_entry(std::string name, std::string content, std::optional<unsigned> mode = {}) {
    return {.name = std::move(name), .content = std::move(content), .mode = mode};
}
inline ArchiveEntry dir_entry(std::string name, std::optional<unsigned> mode = {}) {
    return {.name = std::move(name), .type = ArchiveEntry::Type::dir, .mode = mode};
}
inline ArchiveEntry symlink_entry(std::string name, std::string target) {
    return {.name = std::move(name), .type = ArchiveEntry::Type::symlink, .target = std::move(target)};
}

struct ArchiveOptions {
    bool gzip = true;
};

// Writes the archive; throws std::runtime_error when it cannot.
void make_archive(const std::filesystem::path& output, const std::vector<ArchiveEntry>& entries,
                  const ArchiveOptions& options = {});

// The archive's bytes, built in a scratch file.
std::string archive_bytes(const std::vector<ArchiveEntry>& entries, const ArchiveOptions& options = {});

}  // namespace baydock::test
