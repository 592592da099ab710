// Minisign public keys and signatures as the updater reads them, and their check. The
// input is a public key file, then (after a NUL) a signature file, then (after another
// NUL) the signed file's bytes.
//
// A key or signature is read exactly when a reading by hand of minisign's format accepts
// it (lines, comments, strict Base64, the algorithm bytes, the lengths), with the same
// bytes; the key given as Base64 of its file reads the same as the file. The check
// accepts a signature that this target makes the way minisign does, with a key of its
// own, over the input's file and a trusted comment taken from the input; and any check
// that passes, made here or read from the input, fails once the key, the key id, the
// signature, the trusted comment, its signature or the file changes.
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "main/shell/minisign.hpp"

namespace {

using namespace baydock;
using namespace baydock::shell;
using fuzz::expect;

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(std::string_view bytes) {
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (char c : bytes) {
        bits = bits << 8 | static_cast<unsigned char>(c);
        count += 8;
        while (count >= 6) out += kAlphabet[(bits >> (count -= 6)) & 63];
    }
    if (count > 0) out += kAlphabet[(bits << (6 - count)) & 63];
    while (out.size() % 4) out += '=';
    return out;
}

// Standard alphabet, length a multiple of four, "=" only as the last one or two
// characters; bits left over past the last byte are ignored.
std::optional<std::string> unbase64(std::string_view text) {
    if (text.size() % 4) return std::nullopt;
    size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (char c : text.substr(0, text.size() - pad)) {
        size_t v = kAlphabet.find(c);
        if (v == std::string_view::npos) return std::nullopt;
        bits = bits << 6 | static_cast<uint32_t>(v);
        count += 6;
        if (count >= 8) out += static_cast<char>((bits >> (count -= 8)) & 0xFF);
    }
    return out;
}

// Lines as minisign writes them: "\n" ends each, a "\r" before it goes, the last may lack it.
std::vector<std::string_view> file_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

std::optional<minisign::PublicKey> key_by_hand(std::string_view text) {
    auto lines = file_lines(text);
    if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) return std::nullopt;
    auto bytes = unbase64(lines[1]);
    if (!bytes || bytes->size() != 42 || !bytes->starts_with("Ed")) return std::nullopt;
    minisign::PublicKey key;
    std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
    std::copy_n(bytes->begin() + 10, 32, key.key.begin());
    return key;
}

std::optional<minisign::Signature> signature_by_hand(std::string_view text) {
    auto lines = file_lines(text);
    if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) return std::nullopt;
    auto sig = unbase64(lines[1]);
    auto global = unbase64(lines[3]);
    if (!sig || sig->size() != 74 || !sig->starts_with("ED") || !global || global->size() != 64) return std::nullopt;
    minisign::Signature out;
    std::copy_n(sig->begin() + 2, 8, out.key_id.begin());
    std::copy_n(sig->begin() + 10, 64, out.signature.begin());
    out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    std::copy_n(global->begin(), 64, out.global_signature.begin());
    return out;
}

bool same(const minisign::Signature& a, const minisign::Signature& b) {
    return a.key_id == b.key_id && a.signature == b.signature && a.trusted_comment == b.trusted_comment &&
           a.global_signature == b.global_signature;
}

// This target's own signing key, made once from a fixed seed: a key for fuzzing only.
struct Signer {
    EVP_PKEY* key = nullptr;
    minisign::PublicKey public_key;
    Signer() {
        std::array<uint8_t, 32> seed{};
        for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i * 7 + 1);
        key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
        size_t length = public_key.key.size();
        if (!key || EVP_PKEY_get_raw_public_key(key, public_key.key.data(), &length) != 1)
            fuzz::finding("OpenSSL cannot make an Ed25519 key");
        public_key.key_id = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x08};
    }
    ~Signer() { EVP_PKEY_free(key); }

    std::string sign(std::string_view message) const {
        std::string out(64, '\0');
        size_t length = out.size();
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(out.data()), &length,
                                 reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
        EVP_MD_CTX_free(ctx);
        if (!ok) fuzz::finding("OpenSSL cannot sign");
        return out;
    }

    std::string id_bytes() const { return std::string(public_key.key_id.begin(), public_key.key_id.end()); }

    std::string public_file() const {
        return fmt::format("untrusted comment: minisign public key {}\n{}\n", minisign::key_id_text(public_key.key_id),
                           base64("Ed" + id_bytes() + std::string(public_key.key.begin(), public_key.key.end())));
    }

    // What `minisign -S -t COMMENT` writes for a file with this hash.
    std::string signature_file(const std::array<uint8_t, 64>& hash, std::string_view comment) const {
        std::string signature = sign(std::string_view(reinterpret_cast<const char*>(hash.data()), hash.size()));
        std::string global = sign(signature + std::string(comment));
        return fmt::format("untrusted comment: signature from minisign secret key\n{}\ntrusted comment: {}\n{}\n",
                           base64("ED" + id_bytes() + signature), comment, base64(global));
    }
};

const Signer signer;

std::array<uint8_t, 64> blake2b(std::string_view bytes) {
    std::array<uint8_t, 64> out{};
    unsigned length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, EVP_blake2b512(), nullptr) != 1 || length != 64)
        fuzz::finding("OpenSSL cannot hash");
    return out;
}

// A check that passed must fail for every change of what it checked.
void check_every_change_fails(const minisign::PublicKey& key, const minisign::Signature& sig,
                              const std::array<uint8_t, 64>& hash) {
    auto fails = [](const minisign::PublicKey& k, const minisign::Signature& s, const std::array<uint8_t, 64>& h) {
        return !minisign::verify(k, s, h).has_value();
    };
    auto other_key = key;
    other_key.key[5] ^= 0x01;
    expect(fails(other_key, sig, hash), "a signature verifies under another key");
    auto other_id = sig;
    other_id.key_id[0] ^= 0x80;
    expect(fails(key, other_id, hash), "a signature that names another key id verifies");
    auto other_signature = sig;
    other_signature.signature[63] ^= 0x01;
    expect(fails(key, other_signature, hash), "a changed signature verifies");
    auto other_comment = sig;
    other_comment.trusted_comment += ' ';
    expect(fails(key, other_comment, hash), "a changed trusted comment verifies");
    auto other_global = sig;
    other_global.global_signature[0] ^= 0x01;
    expect(fails(key, other_global, hash), "a changed signature of the trusted comment verifies");
    auto other_hash = hash;
    other_hash[31] ^= 0x01;
    expect(fails(key, sig, other_hash), "a signature verifies for another file");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto pieces = fuzz::split_at_nul(fuzz::as_text(data, size), 3);
    const std::string_view key_text = pieces[0], signature_text = pieces[1], file = pieces[2];

    // The key file, by hand and as the build setting's Base64 of it.
    auto key = minisign::parse_public_key(key_text);
    auto expected_key = key_by_hand(key_text);
    expect(key.has_value() == expected_key.has_value(), "the key file {} but by hand it {}",
           key ? "was read" : "was refused", expected_key ? "reads" : "does not");
    if (key) expect(key->key_id == expected_key->key_id && key->key == expected_key->key, "the key's bytes differ");
    auto setting = minisign::parse_public_key_base64(base64(key_text));
    if (key_text.empty())
        expect(!setting && setting.error() == "this build has no update key", "an empty key setting");
    else
        expect(setting.has_value() == key.has_value() && (!key || setting->key == key->key),
               "the key as Base64 reads other than the key file");
    if (auto raw = minisign::parse_public_key_base64(key_text); raw) {
        auto decoded = unbase64(key_text);
        expect(decoded && key_by_hand(*decoded), "a key setting that is not Base64 of a key file was read");
    }
    if (key) expect(minisign::key_id_text(key->key_id).size() == 16, "a key id text of other than 16 digits");

    auto sig = minisign::parse_signature(signature_text);
    auto expected_sig = signature_by_hand(signature_text);
    expect(sig.has_value() == expected_sig.has_value(), "the signature file {} but by hand it {}",
           sig ? "was read" : "was refused", expected_sig ? "reads" : "does not");
    if (sig) expect(same(*sig, *expected_sig), "the signature's parts differ");

    // The file's hash as it streams in two pieces.
    minisign::FileHash streamed;
    streamed.update(file.substr(0, file.size() / 3));
    streamed.update(file.substr(file.size() / 3));
    const auto hash = streamed.finish();
    expect(hash == blake2b(file), "the streamed BLAKE2b-512 differs from the one-shot hash");

    if (key && sig) {
        auto checked = minisign::verify(*key, *sig, hash);
        if (checked) check_every_change_fails(*key, *sig, hash);
        else if (sig->key_id != key->key_id)
            expect(checked.error().find(minisign::key_id_text(sig->key_id)) != std::string::npos,
                   "a wrong key id is not named: {}", checked.error());
    }

    // A signature made as minisign makes it, over this file, with the signature file's
    // trusted comment (one that minisign can write: a single line).
    std::string comment = expected_sig ? expected_sig->trusted_comment : std::string(signature_text.substr(0, 200));
    if (comment.find('\n') != std::string::npos || comment.ends_with('\r')) return 0;
    auto own_key = minisign::parse_public_key(signer.public_file());
    auto own_sig = minisign::parse_signature(signer.signature_file(hash, comment));
    expect(own_key.has_value() && own_sig.has_value(), "a key or signature written as minisign does is refused: {}",
           own_key ? (own_sig ? "" : own_sig.error()) : own_key.error());
    expect(own_sig->trusted_comment == comment, "the trusted comment {:?} reads as {:?}", comment,
           own_sig->trusted_comment);
    auto own_check = minisign::verify(*own_key, *own_sig, hash);
    expect(own_check.has_value(), "a signature made as minisign does fails: {}", own_check ? "" : own_check.error());
    check_every_change_fails(*own_key, *own_sig, hash);
    return 0;
}
