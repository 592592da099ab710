// Minisign's key and signature files, and their check on OpenSSL's Ed25519 and BLAKE2b.
#include "main/shell/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace baydock::shell::minisign {

namespace {

// Prefixes of a minisign file's comment lines. Only their presence is checked, and for the trusted
// comment the rest of the line is kept.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Strict Base64 (standard alphabet, padding required, no white space).
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
    // Every quad is four characters, so a length that is not a multiple of four is refused; an
    // empty text decodes to no bytes.
    if (text.size() % 4 != 0) return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::vector<uint8_t> out;
    for (size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        size_t pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + k];
            // '=' counts as padding only in the last quad and only in its third or fourth place.
            // Anywhere else it reaches value() and fails.
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            // Once a '=' is seen, any later character in the quad other than '=' is refused, so
            // "AB=C" fails.
            if (pad) return std::nullopt;  // data after padding
            v[k] = value(c);
            if (v[k] < 0) return std::nullopt;
        }
        // The four 6-bit values make 24 bits. One '=' drops the last byte and two drop the last
        // two, so a final quad ending in "==" yields one byte.
        uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out.push_back(static_cast<uint8_t>(n >> 16));
        if (pad < 2) out.push_back(static_cast<uint8_t>(n >> 8));
        if (pad < 1) out.push_back(static_cast<uint8_t>(n));
    }
    return out;
}

// Splits into lines, accepting "\n" or "\r\n"; a final line break is optional.
std::vector<std::string_view> lines_of(std::string_view text) {
    // "a\r\nb\n" gives "a" and "b"; "a\n\nb" gives "a", "" and "b"; an empty text gives no lines
    // at all.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

bool ed25519_verify(const std::array<uint8_t, 32>& key, const uint8_t* sig, std::string_view message) {
    // The signature is read as exactly 64 bytes from `sig`. A failed allocation or a failed call
    // makes the result false, and both handles are freed on every path.
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
    if (!pkey) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
              EVP_DigestVerify(ctx, sig, 64, reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    return ok;
}

}  // namespace

std::string key_id_text(const KeyId& id) {
    std::string out;
    // Walks the bytes from last to first, so the id bytes 01 through 08 print as
    // "0807060504030201".
    for (size_t i = id.size(); i-- > 0;) out += fmt::format("{:02X}", id[i]);
    return out;
}

Result<PublicKey> parse_public_key(std::string_view file_text) {
    auto lines = lines_of(file_text);
    if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
        return fail("the update key is not a minisign public key (a comment line, then the key)");
    auto bytes = base64_decode(lines[1]);
    // The 42 bytes are the two-byte algorithm tag "Ed", the 8-byte key id and the 32-byte Ed25519
    // key.
    if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd')
        return fail("the update key is not a minisign Ed25519 public key");
    PublicKey key;
    std::copy(bytes->begin() + 2, bytes->begin() + 10, key.key_id.begin());
    std::copy(bytes->begin() + 10, bytes->end(), key.key.begin());
    return key;
}

Result<PublicKey> parse_public_key_base64(std::string_view base64) {
    if (base64.empty()) return fail("this build has no update key");
    auto bytes = base64_decode(base64);
    if (!bytes) return fail("the update key is not valid Base64");
    // The Base64 holds the whole two-line .pub file. It is decoded first and then parsed as text.
    return parse_public_key(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

Result<Signature> parse_signature(std::string_view file_text) {
    auto lines = lines_of(file_text);
    if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
        return fail("the update signature is not a minisign signature (four lines with their comments)");
    auto sig = base64_decode(lines[1]);
    // The 74 bytes are the tag, the 8-byte key id and the 64-byte signature. "ED" marks the
    // pre-hashed form and "Ed" the legacy one, so the legacy tag passes this check only to get its
    // own message next.
    if (!sig || sig->size() != 74 || (*sig)[0] != 'E' || ((*sig)[1] != 'D' && (*sig)[1] != 'd'))
        return fail("the update signature is not a minisign Ed25519 signature");
    if ((*sig)[1] == 'd')
        return fail("the update signature uses minisign's legacy form; sign the update with a current minisign");
    auto global = base64_decode(lines[3]);
    if (!global || global->size() != 64) return fail("the trusted comment's signature is not valid");
    Signature out;
    std::copy(sig->begin() + 2, sig->begin() + 10, out.key_id.begin());
    std::copy(sig->begin() + 10, sig->end(), out.signature.begin());
    // Only the text after the prefix is kept, and verify signs exactly these bytes.
    out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    std::copy(global->begin(), global->end(), out.global_signature.begin());
    return out;
}

std::optional<std::string_view> trusted_file_name(std::string_view trusted_comment) {
    constexpr std::string_view kFile = "file:";
    // Tab-separated fields are scanned in order, and the first one that starts with "file:" wins:
    // "a:1\tfile:x.bin" gives "x.bin". The result points into `trusted_comment`. When no tab is
    // left, `end` becomes the size and `start` steps past it, which ends the loop.
    for (size_t start = 0; start <= trusted_comment.size();) {
        size_t end = std::min(trusted_comment.find('\t', start), trusted_comment.size());
        std::string_view field = trusted_comment.substr(start, end - start);
        if (field.starts_with(kFile)) return field.substr(kFile.size());
        start = end + 1;
    }
    return std::nullopt;
}

struct FileHash::State {
    // The context is null when allocation fails; every member then skips its OpenSSL call.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~State() { EVP_MD_CTX_free(ctx); }
};

FileHash::FileHash() : state_(std::make_unique<State>()) {
    if (state_->ctx) EVP_DigestInit_ex(state_->ctx, EVP_blake2b512(), nullptr);
}

FileHash::~FileHash() = default;

void FileHash::update(std::string_view bytes) {
    if (state_->ctx) EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}

std::array<uint8_t, 64> FileHash::finish() {
    // A failed digest leaves zeros, which no signature matches: the check then fails
    // rather than passes.
    std::array<uint8_t, 64> out{};
    unsigned size = 0;
    if (state_->ctx) EVP_DigestFinal_ex(state_->ctx, out.data(), &size);
    return out;
}

Result<void> verify(const PublicKey& key, const Signature& signature, const std::array<uint8_t, 64>& file_hash) {
    // The key id is compared first, so a file signed with another key gets an error that names
    // both ids rather than a bare mismatch.
    if (signature.key_id != key.key_id)
        return fail(fmt::format("the update is signed with key {}, not with this program's update key {}",
                                key_id_text(signature.key_id), key_id_text(key.key_id)));
    // The pre-hashed form signs the 64 raw bytes of the BLAKE2b-512 hash, not the file itself.
    std::string_view hash(reinterpret_cast<const char*>(file_hash.data()), file_hash.size());
    if (!ed25519_verify(key.key, signature.signature.data(), hash))
        return fail("the update's signature does not match the downloaded file");
    // The global signature covers the 64 signature bytes followed by the trusted comment's text. A
    // changed comment, such as a different file name, therefore fails this check.
    std::string global(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
    global += signature.trusted_comment;
    if (!ed25519_verify(key.key, signature.global_signature.data(), global))
        return fail("the trusted comment of the update's signature does not verify");
    return {};
}

}  // namespace baydock::shell::minisign
