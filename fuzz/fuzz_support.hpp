// What every fuzz target shares: a scratch folder of its own for the process, the input
// cut into pieces, and the way a broken promise becomes a finding.
//
// A finding is an abort: libFuzzer then writes the input as crash-<sha1> beside the
// run and stops, as it does for a sanitizer report.
#pragma once

#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace baydock::fuzz {

[[noreturn]] inline void finding(std::string_view what) {
    std::fprintf(stderr, "==finding== %.*s\n", static_cast<int>(what.size()), what.data());
    std::fflush(stderr);
    std::abort();
}

// Checks a promise of the code under test; the message says which one broke.
template <class... Args>
void expect(bool holds, fmt::format_string<Args...> what, Args&&... args) {
    if (!holds) finding(fmt::format(what, std::forward<Args>(args)...));
}

inline std::string_view as_text(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The input cut at NUL bytes into at most `count` pieces; the last piece keeps any
// further NULs. Missing pieces are empty.
inline std::vector<std::string_view> split_at_nul(std::string_view input, size_t count) {
    std::vector<std::string_view> pieces;
    while (pieces.size() + 1 < count) {
        size_t nul = input.find('\0');
        if (nul == std::string_view::npos) break;
        pieces.push_back(input.substr(0, nul));
        input.remove_prefix(nul + 1);
    }
    pieces.push_back(input);
    pieces.resize(count);
    return pieces;
}

// Removes a tree whatever the input made of it: folders left without write or search
// permission are opened up first, links are removed as links.
inline void remove_tree(const std::filesystem::path& path) {
    ::nftw(
        path.c_str(),
        [](const char* p, const struct stat* st, int type, struct FTW*) {
            if (type == FTW_D || type == FTW_DNR) ::chmod(p, (st->st_mode & 07777) | 0700);
            return 0;
        },
        64, FTW_PHYS);
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) finding(fmt::format("the scratch tree {} cannot be removed: {}", path.string(), ec.message()));
}

// A folder under TMPDIR (or /tmp) for this process alone, removed when the process ends
// normally. A target keeps one for its whole run and clears what it uses per input.
class ScratchDir {
public:
    explicit ScratchDir(std::string_view prefix) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = fmt::format("{}/{}-XXXXXX", tmp && *tmp ? tmp : "/tmp", prefix);
        if (!::mkdtemp(pattern.data())) finding(fmt::format("cannot create a scratch folder from {}", pattern));
        path_ = pattern;
    }
    ~ScratchDir() { remove_tree(path_); }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

    // `name` below the scratch folder, emptied (created when missing).
    std::filesystem::path fresh(std::string_view name) const {
        auto dir = path_ / name;
        remove_tree(dir);
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) finding(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
        return dir;
    }

private:
    std::filesystem::path path_;
};

// Mutations rarely keep a tar header's checksum right, and the reader refuses a header
// whose checksum is wrong: each header's checksum is made right again, following the
// headers by their size fields, so that mutations reach what the headers say.
inline std::string with_header_checksums(std::string tar) {
    for (size_t at = 0; at + 512 <= tar.size();) {
        char* header = tar.data() + at;
        if (std::all_of(header, header + 512, [](char c) { return c == 0; })) {
            at += 512;
            continue;
        }
        std::memset(header + 148, ' ', 8);
        unsigned sum = 0;
        for (size_t i = 0; i < 512; ++i) sum += static_cast<unsigned char>(header[i]);
        std::snprintf(header + 148, 8, "%06o", sum);
        header[155] = ' ';
        uint64_t size = 0;
        for (size_t i = 124; i < 136 && header[i] >= '0' && header[i] <= '7'; ++i) size = size * 8 + static_cast<uint64_t>(header[i] - '0');
        at += 512 + (std::min<uint64_t>(size, tar.size()) + 511) / 512 * 512;
    }
    return tar;
}

inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) finding(fmt::format("cannot write {}", path.string()));
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
        finding(fmt::format("cannot write {}", path.string()));
    std::fclose(f);
}

inline std::string read_bytes(const std::filesystem::path& path) {
    std::string out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) finding(fmt::format("cannot read {}", path.string()));
    char buffer[65536];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) out.append(buffer, n);
    std::fclose(f);
    return out;
}

}  // namespace baydock::fuzz
