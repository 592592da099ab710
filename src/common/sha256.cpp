/*
 * Computes SHA-256 digests through OpenSSL's EVP interface and keeps digests already taken so a
 * file need not be read twice. `Sha256` records a failed OpenSSL step in its context instead of
 * throwing, and reports it only at `hex_digest`, which also starts the hash anew. `FileDigests`
 * stores each digest with the `fstat` metadata taken before the read and gives it back only on an
 * exact match. `sha256_of_file` reads a file front to back in 1 MiB chunks and checks between
 * reads whether the program is being stopped.
 */
#include "common/sha256.hpp"

#include <fcntl.h>

#include <openssl/evp.h>

#include <vector>

#include "common/fs.hpp"
#include "common/os_error.hpp"
#include "common/stop.hpp"

namespace baydock::common {

namespace {
// The one text every OpenSSL failure is reported as.
constexpr std::string_view kUnavailable = "SHA-256 is unavailable";
}  // namespace

struct Sha256::Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Members initialise in declaration order, so `ctx` exists before this test runs. A failed
    // allocation or a refused init marks the hash as failed from the start.
    bool failed = ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1;
    ~Context() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
    // Once a step has failed, later bytes are ignored; the failure surfaces only at `hex_digest`.
    if (context_->failed) return;
    if (EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size()) != 1) context_->failed = true;
}

Result<std::string> Sha256::hex_digest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool ok = !context_->failed && EVP_DigestFinal_ex(context_->ctx, digest, &length) == 1;
    // The hash is reinitialised whether or not finalising succeeded. A failed reinit is carried
    // into the next use of the object.
    context_->failed = context_->ctx == nullptr || EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr) != 1;
    if (!ok) return fail(std::string(kUnavailable));
    // SHA-256 gives `length` 32, hence 64 hex digits.
    return to_hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string to_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        // High nibble first: the byte 0xa7 gives "a" then "7".
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
    }
    return out;
}

namespace {

bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool same_file(const struct stat& a, const struct stat& b) {
    // The change time is included because any write moves it, which catches a rewrite that keeps
    // both size and modification time.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           same_time(a.st_mtim, b.st_mtim) && same_time(a.st_ctim, b.st_ctim);
}

}  // namespace

void FileDigests::remember(const struct stat& file, std::string digest) {
    for (auto& known : known_) {
        // Matched on device and inode alone, so a newer digest of the same file replaces the old
        // entry instead of piling up; `find` then demands the full match.
        if (known.file.st_dev == file.st_dev && known.file.st_ino == file.st_ino) {
            known = Known{file, std::move(digest)};
            return;
        }
    }
    known_.push_back(Known{file, std::move(digest)});
}

std::optional<std::string> FileDigests::find(const struct stat& file) const {
    for (const auto& known : known_)
        if (same_file(known.file, file)) return known.digest;
    return std::nullopt;
}

Result<std::string> sha256_of_file(InputFile& file, FileDigests& known) {
    struct stat before {};
    if (::fstat(file.fd(), &before) != 0) return fail(last_os_error());
    // On a hit nothing is read, and the file's position is left where it stood.
    if (auto digest = known.find(before)) return *digest;
    auto digest = sha256_of_file(file);
    if (!digest) return digest;
    // Remembered with the metadata from before the read: a change while it was read
    // moves the change time, so the digest is never given out for other bytes.
    known.remember(before, *digest);
    return digest;
}

Result<std::string> sha256_of_file(const std::filesystem::path& path) {
    auto file = InputFile::open(path);
    if (!file) return fail(file.error());
    return sha256_of_file(*file);
}

Result<std::string> sha256_of_file(InputFile& file) {
    // The kernel may read ahead further; the file is read once, front to back.
    ::posix_fadvise(file.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
    Sha256 hash;
    // 1 MiB: large enough that the syscall cost vanishes beside the hashing.
    std::vector<char> buffer(1 << 20);
    for (;;) {
        // A multi-gigabyte file takes seconds: a program being stopped does not wait.
        if (auto going = check_not_stopped(); !going) return fail(going.error());
        auto n = file.read(buffer);
        if (!n) return fail(n.error());
        // A read of 0 bytes is the end of the file.
        if (*n == 0) break;
        hash.update(std::string_view(buffer.data(), *n));
    }
    return hash.hex_digest();
}

}  // namespace baydock::common
