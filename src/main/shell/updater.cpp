// Checking for and installing a newer build of the program.
#include "main/shell/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "common/http_client.hpp"
#include "common/json.hpp"
#include "common/os_error.hpp"
#include "main/shell/minisign.hpp"
#include "main/shell/semver.hpp"

namespace baydock::shell {

namespace json = common::json;

namespace {

// Cap on the manifest body: 2^20 bytes, which is 1 MiB.
constexpr size_t kMaxManifestBytes = size_t{1} << 20;

json::Decoded decode(const json::Value& v, PlatformUpdate& out) {
    // Both keys must be present for the record to decode.
    json::Field fields[] = {json::required("url", out.url), json::required("signature", out.signature)};
    return json::read_record(v, "struct PlatformUpdate", fields);
}

// Decodes into a local map and assigns it to `out` only when every member decodes, so a failure
// part-way leaves `out` unchanged. If a key repeats, the later member overwrites the earlier one.
json::Decoded decode_platforms(const json::Value& v, std::map<std::string, PlatformUpdate>& out) {
    if (v.kind() != json::Kind::object) return std::unexpected(json::invalid_type(v, "a map"));
    std::map<std::string, PlatformUpdate> platforms;
    for (const auto& member : v.object()) {
        PlatformUpdate platform;
        if (auto r = decode(member.value, platform); !r) return r;
        platforms[std::string(member.key)] = std::move(platform);
    }
    out = std::move(platforms);
    return {};
}

Result<void> require_https(std::string_view what, std::string_view url) {
    auto parts = common::parse_url(url);
    // Error texts never show the URL's credentials: the parse failure redacts them, and the scheme
    // refusal uses without_credentials.
    if (!parts) return fail(fmt::format("the {} URL `{}` is not valid: {}", what, common::redact_url_credentials(url), parts.error()));
    if (parts->scheme != "https")
        return fail(fmt::format("refused to fetch the {} over {}: only HTTPS is accepted ({})", what, parts->scheme,
                                parts->without_credentials));
    return {};
}

// "30 minutes", "1 minute", "2 seconds", "1500 ms".
std::string wait_text(std::chrono::milliseconds wait) {
    auto count = wait.count();
    // Picks the largest unit that divides evenly: 1800000 gives "30 minutes", 90000 gives "90
    // seconds", 1500 gives "1500 ms".
    if (count % 60'000 == 0) return fmt::format("{} minute{}", count / 60'000, count == 60'000 ? "" : "s");
    if (count % 1000 == 0) return fmt::format("{} second{}", count / 1000, count == 1000 ? "" : "s");
    return fmt::format("{} ms", count);
}

// "512 MiB", or "1000 bytes" for a figure that is no whole number of MiB.
std::string bytes_text(uint64_t bytes) {
    // Anything under 1 MiB prints as bytes: 536870912 gives "512 MiB", and 1048577 gives "1048577
    // bytes".
    if (bytes >= (uint64_t{1} << 20) && bytes % (uint64_t{1} << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
    return fmt::format("{} bytes", bytes);
}

using Clock = std::chrono::steady_clock;

// The client of one check or install: every hop HTTPS, so a redirect through plain HTTP
// is refused before its request is sent.
Result<common::HttpClient> https_client() {
    common::HttpClientConfig config;
    config.https_only = true;
    return common::HttpClient::create(config);
}

// A GET whose every hop was HTTPS and whose answer is a success.
Result<common::HttpResponse> get_https(const common::HttpClient& client, std::string_view what, std::string_view url) {
    // The scheme is checked before any request is made; the https_only client then guards each
    // redirect hop.
    if (auto ok = require_https(what, url); !ok) return fail(ok.error());
    auto response = client.get(url);
    if (!response) return fail(fmt::format("could not fetch the {}: {}", what, response.error()));
    // A non-success status fails at once, and its body is never read.
    if (!response->is_success())
        return fail(fmt::format("the update server answered {} for the {}", common::status_text(response->status()),
                                what));
    return response;
}

Result<UpdateManifest> fetch_manifest(const common::HttpClient& client, const UpdaterSettings& settings,
                                      Clock::time_point deadline) {
    auto response = get_https(client, "update manifest", settings.endpoint);
    if (!response) return fail(response.error());
    std::string body;
    for (;;) {
        // The deadline is checked only between chunks, so a single read that blocks is bounded
        // only by the HTTP client.
        if (Clock::now() > deadline)
            return fail(fmt::format("the update manifest did not arrive within {}", wait_text(settings.deadline)));
        auto chunk = response->next_chunk();
        if (!chunk) return fail(fmt::format("could not fetch the update manifest: {}", chunk.error()));
        // An empty optional marks the end of the body, which is distinct from a read error.
        if (!*chunk) break;
        body += **chunk;
        // The size is checked after appending, so one chunk may pass the cap briefly before the
        // manifest is refused.
        if (body.size() > kMaxManifestBytes) return fail("the update manifest is larger than 1 MiB");
    }
    return parse_update_manifest(body);
}

Result<std::optional<UpdateOffer>> check(const UpdaterSettings& settings, const common::HttpClient& client,
                                         Clock::time_point deadline) {
    // The local version is parsed before any request, so a bad current_version fails without
    // touching the network.
    auto current = parse_semver(settings.current_version);
    if (!current) return fail(current.error());
    auto manifest = fetch_manifest(client, settings, deadline);
    if (!manifest) return fail(manifest.error());
    auto offered = parse_semver(manifest->version);
    if (!offered) return fail(offered.error());
    // An equal or older offer is "no update", not an error. Build metadata is ignored, so
    // "1.0.0+b2" is not offered over "1.0.0+b1".
    if (compare(*offered, *current) <= 0) return std::optional<UpdateOffer>{};
    auto platform = manifest->platforms.find(settings.platform);
    if (platform == manifest->platforms.end())
        return fail(fmt::format("the update {} has no build for {}", manifest->version, settings.platform));
    return std::optional<UpdateOffer>(
        UpdateOffer{manifest->version, manifest->notes, manifest->pub_date, platform->second});
}

// An older build signed with our key must not pass for the version the manifest offers:
// the signature's trusted comment has to name that version's file.
Result<void> require_bound_to(const minisign::Signature& signature, std::string_view version) {
    // For example, version "0.2.0" requires the trusted comment to name the file
    // "ov-baydock-0.2.0".
    std::string wanted = fmt::format("ov-baydock-{}", version);
    auto named = minisign::trusted_file_name(signature.trusted_comment);
    // A comment that names no file fails as well.
    if (named && *named == wanted) return {};
    return fail(fmt::format(
        "the update was not installed: its signature is not bound to version {}: the trusted comment names {}, "
        "where file:{} is required",
        version, named ? fmt::format("file:{}", *named) : std::string("no file"), wanted));
}

// The temporary file of one download, removed unless it became the program.
class TempFile {
public:
    static Result<TempFile> create_beside(const std::filesystem::path& program, std::shared_ptr<UpdateFiles> files) {
        // The file goes in the program's own directory, so the final rename stays within one
        // filesystem. mkostemp rewrites the XXXXXX in `pattern` in place, so `pattern` becomes the
        // real path.
        std::string pattern = (program.parent_path() / ("." + program.filename().string() + ".update-XXXXXX")).string();
        int fd = mkostemp(pattern.data(), O_CLOEXEC);
        if (fd < 0)
            return fail(fmt::format("could not create the update file beside {}: {}", program.string(),
                                    common::last_os_error()));
        // Once the registry is closed, no TempFile will own this file, so it is closed and removed
        // here.
        if (files && !files->add(pattern)) {
            ::close(fd);
            ::unlink(pattern.c_str());
            return fail("the update was not installed: the program is ending");
        }
        return TempFile(fd, pattern, std::move(files));
    }
    // The moved-from object keeps fd -1 and an empty path, so its destructor neither closes nor
    // removes anything.
    TempFile(TempFile&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), files_(std::move(other.files_)) {
        other.path_.clear();
    }
    TempFile(const TempFile&) = delete;
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (path_.empty()) return;
        // With a registry, removal goes through discard, which unlinks only a path still
        // registered, so a file that remove_all already deleted is never unlinked twice.
        if (files_) {
            files_->discard(path_);
        } else {
            ::unlink(path_.c_str());
        }
    }

    // write may accept fewer bytes than asked; the loop resumes after them and retries when a
    // signal interrupts the call.
    Result<void> write_all(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(fmt::format("could not write the update file: {}", common::last_os_error()));
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return {};
    }

    // Gives the file the program's mode, makes it durable and renames it over the
    // program in one step: a crash leaves either the old program or the new one.
    Result<void> replace(const std::filesystem::path& program) {
        struct stat st{};
        // Copies all permission bits, including setuid, setgid and sticky, from the current
        // program, or uses 0755 when stat fails.
        mode_t mode = ::stat(program.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
        if (::fchmod(fd_, mode) != 0 || ::fsync(fd_) != 0)
            return fail(fmt::format("could not finish the update file: {}", common::last_os_error()));
        // fd_ is cleared before close, so the destructor never closes this descriptor again, even
        // when close fails.
        int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) return fail(fmt::format("could not finish the update file: {}", common::last_os_error()));
        // The close path may be removing the file at this moment: the rename happens
        // either before it (the update is in place) or not at all.
        int renamed = -1;
        std::string error;
        auto rename = [&] {
            renamed = ::rename(path_.c_str(), program.c_str());
            if (renamed != 0) error = common::last_os_error();
            return renamed == 0;
        };
        // settle runs the rename under the registry lock, so remove_all cannot unlink the file
        // between the check and the rename.
        if (files_) {
            if (!files_->settle(path_, rename)) {
                // remove_all already removed the file, so the destructor must not touch the path.
                path_.clear();
                return fail("the update was not installed: the program is ending");
            }
        } else {
            rename();
        }
        // A failed rename leaves path_ set, so the destructor removes the temporary file.
        if (renamed != 0) return fail(fmt::format("could not replace {}: {}", program.string(), error));
        path_.clear();
        // The directory fsync makes the rename itself durable. If the directory cannot be opened,
        // this step is skipped, because the rename has already happened.
        if (int dir = ::open(program.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
        return {};
    }

private:
    TempFile(int fd, std::string path, std::shared_ptr<UpdateFiles> files)
        : fd_(fd), path_(std::move(path)), files_(std::move(files)) {}
    int fd_;
    std::string path_;
    std::shared_ptr<UpdateFiles> files_;
};

}  // namespace

// The key is fixed at compile time by the target architecture. If the manifest does not list the
// key, check reports that there is no build for it.
std::string update_platform() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#elif defined(__i386__)
    return "linux-i686";
#elif defined(__arm__)
    return "linux-armv7";
#else
    return "linux-unknown";
#endif
}

Result<UpdateManifest> parse_update_manifest(std::string_view text) {
    auto tree = json::parse(text);
    if (!tree) return fail(fmt::format("the update manifest is not valid JSON: {}", tree.error()));
    UpdateManifest manifest;
    json::Field fields[] = {
        json::required("version", manifest.version),
        json::optional("notes", manifest.notes),
        json::optional("pub_date", manifest.pub_date),
        json::Field{"platforms", true, [&](const json::Value& v) { return decode_platforms(v, manifest.platforms); }},
    };
    if (auto r = json::read_record(tree->root(), "struct UpdateManifest", fields); !r)
        return fail(fmt::format("the update manifest is not valid: {}", r.error().text()));
    // The version must also parse as semver, so a manifest with "v1.0" fails here rather than
    // during a check.
    if (auto v = parse_semver(manifest.version); !v)
        return fail(fmt::format("the update manifest is not valid: {}", v.error()));
    return manifest;
}

bool UpdateFiles::add(const std::string& path) {
    std::lock_guard lock(mutex_);
    // Refuses every path once remove_all has run; re-adding a path that is already registered
    // changes nothing.
    if (closed_) return false;
    paths_.insert(path);
    return true;
}

bool UpdateFiles::settle(const std::string& path, const std::function<bool()>& step) {
    std::lock_guard lock(mutex_);
    if (!paths_.contains(path)) return false;
    // If the step fails, the path stays registered, so a later discard or remove_all still deletes
    // it.
    if (step()) paths_.erase(path);
    return true;
}

void UpdateFiles::discard(const std::string& path) {
    std::lock_guard lock(mutex_);
    if (paths_.erase(path) != 0) ::unlink(path.c_str());
}

void UpdateFiles::remove_all() {
    std::lock_guard lock(mutex_);
    // closed_ is never reset, so every later add is refused.
    closed_ = true;
    for (const auto& path : paths_) ::unlink(path.c_str());
    paths_.clear();
}

Result<std::optional<UpdateOffer>> check_for_update(const UpdaterSettings& settings) {
    auto client = https_client();
    if (!client) return fail(client.error());
    // The deadline starts when the check starts.
    return check(settings, *client, Clock::now() + settings.deadline);
}

Result<void> install_update(const UpdaterSettings& settings, const UpdateStatus& status) {
    // This one deadline covers both the check and the download.
    const auto deadline = Clock::now() + settings.deadline;
    // The key is parsed first, so a bad key fails before any request is made.
    auto key = minisign::parse_public_key_base64(settings.public_key_base64);
    if (!key) return fail(fmt::format("cannot install updates: {}", key.error()));
    auto client = https_client();
    if (!client) return fail(client.error());
    // Fetches the manifest again, so the offer that gets installed is the server's current one.
    auto offer = check(settings, *client, deadline);
    if (!offer) return fail(offer.error());
    if (!*offer) return fail(fmt::format("there is no newer version than {} to install", settings.current_version));
    auto signature = minisign::parse_signature((*offer)->download.signature);
    if (!signature) return fail(signature.error());
    // The binding to the version is checked before anything is downloaded.
    if (auto bound = require_bound_to(*signature, (*offer)->version); !bound) return fail(bound.error());

    if (status) status("PENDING");
    auto response = get_https(*client, "update", (*offer)->download.url);
    if (!response) return fail(response.error());
    const uint64_t cap = settings.max_download_bytes;
    // An announced length above the cap is refused before the temporary file exists. Without the
    // header, the running count below still enforces the cap.
    if (auto announced = response->content_length(); announced && *announced > cap)
        return fail(fmt::format("refused the update: the server announces {} bytes, more than the {} an update may have",
                                *announced, bytes_text(cap)));
    // From here on, every early return destroys `file`, which removes the temporary file.
    auto file = TempFile::create_beside(settings.program, settings.files);
    if (!file) return fail(file.error());
    minisign::FileHash hash;
    uint64_t received = 0;
    for (;;) {
        if (Clock::now() > deadline)
            return fail(fmt::format("the update download did not finish within {}", wait_text(settings.deadline)));
        auto chunk = response->next_chunk();
        if (!chunk) return fail(fmt::format("could not download the update: {}", chunk.error()));
        if (!*chunk) break;
        received += (*chunk)->size();
        // With the 512 MiB cap, a stream that passes 536870912 bytes is refused at the chunk that
        // crosses the cap, before that chunk is hashed or written.
        if (received > cap)
            return fail(fmt::format("refused the update: it is larger than the {} an update may have", bytes_text(cap)));
        // The hash and the file see the same bytes in the same order, so the verification covers
        // exactly what gets installed.
        hash.update(**chunk);
        if (auto ok = file->write_all(**chunk); !ok) return fail(ok.error());
    }
    // The signature is checked only after the whole download and before replace, so a bad
    // signature leaves the program untouched.
    if (auto ok = minisign::verify(*key, *signature, hash.finish()); !ok)
        return fail(fmt::format("the update was not installed: {}", ok.error()));
    if (status) status("DOWNLOADED");
    // If replace fails, the destructor removes the temporary file and the old program stays.
    if (auto ok = file->replace(settings.program); !ok) return fail(ok.error());
    if (status) status("DONE");
    return {};
}

}  // namespace baydock::shell
