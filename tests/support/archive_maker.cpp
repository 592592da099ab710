/*
 * Writes tar archives byte by byte from ArchiveEntry descriptions. Each entry becomes a 512-byte
 * ustar header, preceded by a GNU 'L' or 'K' record when its name or link text exceeds 100 bytes,
 * and followed for files by data padded to a whole block. Two zero blocks close the archive. When
 * gzip is set, the tar is written to output plus ".tar", compressed by the gzip program, and the
 * result is renamed onto output. archive_bytes runs the same path in a scratch directory and
 * returns the finished file.
 */
#include "support/archive_maker.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

#include "common/process.hpp"
#include "support/test_support.hpp"

namespace baydock::test {

namespace {

constexpr size_t kBlock = 512;

// These are the ustar typeflag characters. A value outside the switch falls back to a regular
// file.
char type_flag(ArchiveEntry::Type type) {
    switch (type) {
        case ArchiveEntry::Type::file: return '0';
        case ArchiveEntry::Type::hardlink: return '1';
        case ArchiveEntry::Type::symlink: return '2';
        case ArchiveEntry::Type::dir: return '5';
        case ArchiveEntry::Type::fifo: return '6';
    }
    return '0';
}

// width counts a terminating NUL that the zeroed block already holds, so width - 1 zero-padded
// digits are written. Mode 0644 in width 8 gives "0000644". A size of 8 GiB needs the 12 digits
// "100000000000", which do not fit in 11, so it throws.
void put_octal(char* field, size_t width, uint64_t value) {
    std::string digits = fmt::format("{:0{}o}", value, width - 1);
    if (digits.size() > width - 1) throw std::runtime_error("tar field overflow");
    std::memcpy(field, digits.data(), digits.size());
}

// Field offsets: name 0, mode 100, uid 108, gid 116, size 124, mtime 136, checksum 148, typeflag
// 156, linkname 157, magic 257. uid and gid are always 0.
std::string header(const std::string& name, char flag, uint64_t size, unsigned mode, int64_t mtime,
                   const std::string& link) {
    std::string block(kBlock, '\0');
    // A longer name is cut to 100 bytes here. make_archive has already written its full text in an
    // 'L' record.
    std::memcpy(&block[0], name.data(), std::min<size_t>(name.size(), 100));
    put_octal(&block[100], 8, mode);
    put_octal(&block[108], 8, 0);
    put_octal(&block[116], 8, 0);
    put_octal(&block[124], 12, size);
    put_octal(&block[136], 12, static_cast<uint64_t>(mtime));
    block[156] = flag;
    std::memcpy(&block[157], link.data(), std::min<size_t>(link.size(), 100));
    // The magic is "ustar" plus NUL, followed by the version "00", eight bytes in all.
    std::memcpy(&block[257], "ustar\0" "00", 8);
    // The checksum is summed while its own field holds eight spaces. The result is then written as
    // six octal digits, leaving the last two bytes as spaces. The largest possible sum, 512 * 255
    // = 130560, is octal 377000 and still fits.
    std::memset(&block[148], ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : block) sum += c;
    put_octal(&block[148], 7, sum);
    return block;
}

void pad(std::ofstream& out, uint64_t size) {
    static const char zeros[kBlock] = {};
    // This rounds up to the next block. Size 700 leaves 188 bytes in the last block, so 324 zeros
    // follow. A size of 0 or an exact multiple of 512 writes nothing.
    if (size % kBlock) out.write(zeros, static_cast<std::streamsize>(kBlock - size % kBlock));
}

// A GNU long-name ('L') or long-link ('K') record for texts that do not fit in 100 bytes.
void long_text(std::ofstream& out, char flag, const std::string& text) {
    // The payload includes a trailing NUL, and the header's size counts it.
    std::string data = text + '\0';
    out << header("././@LongLink", flag, data.size(), 0644, 0, "");
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    pad(out, data.size());
}

}  // namespace

void make_archive(const std::filesystem::path& output, const std::vector<ArchiveEntry>& entries,
                  const ArchiveOptions& options) {
    std::filesystem::path tar_path = output;
    // gzip replaces its input with the input name plus ".gz". The tar therefore goes to a side
    // path, and the compressed file is renamed onto output afterwards.
    if (options.gzip) tar_path += ".tar";
    {
        // The inner scope closes the stream, which finishes the file before gzip reads it.
        std::ofstream out(tar_path, std::ios::binary | std::ios::trunc);
        if (!out) throw std::runtime_error("cannot write " + tar_path.string());
        for (const auto& e : entries) {
            if (e.name.size() > 100) long_text(out, 'L', e.name);
            if (e.target.size() > 100) long_text(out, 'K', e.target);
            // Only files carry data. A set size selects generated pattern bytes, otherwise the
            // content's length is used.
            uint64_t size = e.type != ArchiveEntry::Type::file ? 0 : e.size ? *e.size : e.content.size();
            unsigned mode = e.mode.value_or(e.type == ArchiveEntry::Type::dir ? 0755 : 0644);
            std::string block = header(e.name, type_flag(e.type), size, mode, e.mtime.value_or(1700000000), e.target);
            // Zeroing the checksum after it was computed leaves a header whose checksum no longer
            // matches its bytes.
            if (e.damaged_header) std::memset(&block[148], 0, 8);
            out << block;
            if (e.type != ArchiveEntry::Type::file) continue;
            if (e.size) {
                std::string pattern(65536, '\0');
                // The 64 KiB pattern is the same on every call and repeats for sizes larger than
                // itself, so big entries cost no memory beyond it.
                for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i * 7 + i / 256);
                for (uint64_t left = size; left;) {
                    size_t n = static_cast<size_t>(std::min<uint64_t>(left, pattern.size()));
                    out.write(pattern.data(), static_cast<std::streamsize>(n));
                    left -= n;
                }
            } else {
                out.write(e.content.data(), static_cast<std::streamsize>(e.content.size()));
            }
            pad(out, size);
        }
        std::string end(2 * kBlock, '\0');
        out << end;
        if (!out.flush()) throw std::runtime_error("cannot write " + tar_path.string());
    }
    if (!options.gzip) return;
    // -n leaves the name and timestamp out of the gzip header, so equal entries give equal bytes.
    // -f overwrites a leftover .gz file.
    auto gz = common::run_process({.argv = {"gzip", "-n", "-f", tar_path.string()}});
    if (!gz || !gz->status.success())
        throw std::runtime_error("gzip failed: " + (gz ? gz->stderr_bytes : gz.error()));
    auto gz_path = tar_path;
    gz_path += ".gz";
    std::filesystem::rename(gz_path, output);
}

std::string archive_bytes(const std::vector<ArchiveEntry>& entries, const ArchiveOptions& options) {
    TempDir scratch("bd-ar");
    // With gzip on, make_archive renames the compressed file onto a.tar, so the bytes read back
    // are the compressed ones.
    make_archive(scratch / "a.tar", entries, options);
    return read_text(scratch / "a.tar");
}

}  // namespace baydock::test
