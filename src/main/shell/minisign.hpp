// Minisign signatures (Ed25519 over the BLAKE2b-512 hash of a file, plus a global
// signature over the trusted comment), checked with OpenSSL. The updater uses them to
// accept only program files signed with the key compiled into the program.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace baydock::shell::minisign {

using KeyId = std::array<uint8_t, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<uint8_t, 32> key{};
};

struct Signature {
    KeyId key_id{};
    std::array<uint8_t, 64> signature{};  // over the file's BLAKE2b-512 hash
    std::string trusted_comment;          // the text after "trusted comment: "
    std::array<uint8_t, 64> global_signature{};  // over signature || trusted_comment
};

// The key id as minisign prints it: 16 upper-case hex digits, most significant first.
std::string key_id_text(const KeyId& id);

// The two lines of a minisign .pub file ("untrusted comment: ...", then the key).
[[nodiscard]] Result<PublicKey> parse_public_key(std::string_view file_text);
// The same file given as Base64 of its bytes (how the build setting holds it).
[[nodiscard]] Result<PublicKey> parse_public_key_base64(std::string_view base64);

// The four lines of a .minisig file. Only minisign's default (pre-hashed) form is
// accepted: the legacy form signs the whole file, which would have to sit in memory.
[[nodiscard]] Result<Signature> parse_signature(std::string_view file_text);

// The file a trusted comment names: the NAME of its tab-separated field `file:NAME`, as
// `minisign -S -m NAME` writes it by default; nothing when no field names one.
std::optional<std::string_view> trusted_file_name(std::string_view trusted_comment);

// BLAKE2b-512 of a file, fed as it streams past.
class FileHash {
public:
    FileHash();
    ~FileHash();
    FileHash(const FileHash&) = delete;
    FileHash& operator=(const FileHash&) = delete;
    void update(std::string_view bytes);
    std::array<uint8_t, 64> finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Checks, in this order, that the signature names the key, that it signs this hash,
// and that its trusted comment is signed too. The error says which check failed.
[[nodiscard]] Result<void> verify(const PublicKey& key, const Signature& signature,
                                  const std::array<uint8_t, 64>& file_hash);

}  // namespace baydock::shell::minisign
