// Streaming SHA-256 on OpenSSL's EVP interface (SHA-NI where the processor has it).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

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

// The digest of a whole file, read once through a fixed buffer. The error is the
// operating system's text.
[[nodiscard]] Result<std::string> sha256_of_file(const std::filesystem::path& path);
// The same for a file already open, read from where it stands to its end.
[[nodiscard]] Result<std::string> sha256_of_file(InputFile& file);

}  // namespace baydock::common
