// Streaming SHA-256 on OpenSSL's EVP interface (SHA-NI where the processor has it).
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fs.hpp"
#include "common/result.hpp"

namespace baydock::common {

// Never throws: a hash that OpenSSL cannot set up, or a step it refuses, is remembered and
// reported by hex_digest ("SHA-256 is unavailable").
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    void update(std::string_view bytes);
    // Ends the hash: 64 lower-case hexadecimal digits, or the failure of any step so far.
    // The object starts anew afterwards.
    [[nodiscard]] Result<std::string> hex_digest();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

std::string to_hex(std::string_view bytes);

// Digests a build already took of files it wrote or read (the compressed image archive
// hashed on its way to disk, every file SHA256SUMS lists), so a later step does not read
// a multi-gigabyte file again only to hash it. Each digest is kept with the file's
// metadata as it was when the bytes were hashed, and is given back only while the file
// still matches it exactly (device, inode, size, modification and change times): a file
// written since, or another file put at the same name, is hashed anew by the caller.
// Not for concurrent use.
class FileDigests {
public:
    // `file` is the file's metadata (fstat of the descriptor that wrote or read it),
    // taken after its last change.
    void remember(const struct stat& file, std::string digest);
    [[nodiscard]] std::optional<std::string> find(const struct stat& file) const;

private:
    struct Known {
        struct stat file;
        std::string digest;
    };
    std::vector<Known> known_;
};

// The digest of a whole file, read once through a fixed buffer. The error is the
// operating system's text.
[[nodiscard]] Result<std::string> sha256_of_file(const std::filesystem::path& path);
// The same for a file already open, read from where it stands to its end.
[[nodiscard]] Result<std::string> sha256_of_file(InputFile& file);
// The digest of an open file from `known` when it holds one for the file as it is now;
// otherwise the file is read (from where it stands) and its digest remembered there.
[[nodiscard]] Result<std::string> sha256_of_file(InputFile& file, FileDigests& known);

}  // namespace baydock::common
