// The invoke key from the kernel's random source.
#include "main/shell/invoke_key.hpp"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <array>
#include <cerrno>

#include "common/os_error.hpp"
#include "common/sha256.hpp"

namespace baydock::shell {

Result<std::string> make_invoke_key() {
    std::array<unsigned char, 16> bytes{};
    size_t got = 0;
    // getrandom may return fewer bytes than asked for or be interrupted by a signal. The loop
    // retries on EINTR and keeps filling until all 16 bytes are set. A zero return counts as
    // failure, so the loop cannot spin.
    while (got < bytes.size()) {
        ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(common::last_os_error());
        got += static_cast<size_t>(n);
    }
    return common::to_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool invoke_key_matches(std::string_view expected, std::string_view given) {
    // Unequal lengths, or an empty expected key, refuse at once; only the lengths decide that
    // early exit.
    if (expected.empty() || expected.size() != given.size()) return false;
    return CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

}  // namespace baydock::shell
