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

constexpr size_t kMaxManifestBytes = size_t{1} << 20;

json::Decoded decode(const json::Value& v, PlatformUpdate& out) {
    json::Field fields[] = {json::required("url", out.url), json::required("signature", out.signature)};
    return json::read_record(v, "struct PlatformUpdate", fields);
}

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
    if (!parts) return fail(fmt::format("the {} URL `{}` is not valid: {}", what, common::redact_url_credentials(url), parts.error()));
    if (parts->scheme != "https")
        return fail(fmt::format("refused to fetch the {} over {}: only HTTPS is accepted ({})", what, parts->scheme,
                                parts->without_credentials));
    return {};
}

// A GET whose every hop was HTTPS and whose answer is a success.
Result<common::HttpResponse> get_https(const common::HttpClient& client, std::string_view what, std::string_view url) {
    if (auto ok = require_https(what, url); !ok) return fail(ok.error());
    auto response = client.get(url);
    if (!response) return fail(fmt::format("could not fetch the {}: {}", what, response.error()));
    if (auto ok = require_https(what, response->url()); !ok) return fail(ok.error());
    if (!response->is_success())
        return fail(fmt::format("the update server answered {} for the {}", common::status_text(response->status()),
                                what));
    return response;
}

Result<UpdateManifest> fetch_manifest(const common::HttpClient& client, const std::string& endpoint) {
    auto response = get_https(client, "update manifest", endpoint);
    if (!response) return fail(response.error());
    std::string body;
    for (;;) {
        auto chunk = response->next_chunk();
        if (!chunk) return fail(fmt::format("could not fetch the update manifest: {}", chunk.error()));
        if (!*chunk) break;
        body += **chunk;
        if (body.size() > kMaxManifestBytes) return fail("the update manifest is larger than 1 MiB");
    }
    return parse_update_manifest(body);
}

// The temporary file of one download, removed unless it became the program.
class TempFile {
public:
    static Result<TempFile> create_beside(const std::filesystem::path& program) {
        std::string pattern = (program.parent_path() / ("." + program.filename().string() + ".update-XXXXXX")).string();
        int fd = mkostemp(pattern.data(), O_CLOEXEC);
        if (fd < 0)
            return fail(fmt::format("could not create the update file beside {}: {}", program.string(),
                                    common::last_os_error()));
        return TempFile(fd, pattern);
    }
    TempFile(TempFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}
    TempFile(const TempFile&) = delete;
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }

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
        mode_t mode = ::stat(program.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
        if (::fchmod(fd_, mode) != 0 || ::fsync(fd_) != 0)
            return fail(fmt::format("could not finish the update file: {}", common::last_os_error()));
        int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) return fail(fmt::format("could not finish the update file: {}", common::last_os_error()));
        if (::rename(path_.c_str(), program.c_str()) != 0)
            return fail(fmt::format("could not replace {}: {}", program.string(), common::last_os_error()));
        path_.clear();
        if (int dir = ::open(program.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
        return {};
    }

private:
    TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_;
    std::string path_;
};

}  // namespace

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
    if (auto v = parse_semver(manifest.version); !v)
        return fail(fmt::format("the update manifest is not valid: {}", v.error()));
    return manifest;
}

Result<std::optional<UpdateOffer>> check_for_update(const UpdaterSettings& settings) {
    auto current = parse_semver(settings.current_version);
    if (!current) return fail(current.error());
    auto client = common::HttpClient::create();
    if (!client) return fail(client.error());
    auto manifest = fetch_manifest(*client, settings.endpoint);
    if (!manifest) return fail(manifest.error());
    auto offered = parse_semver(manifest->version);
    if (!offered) return fail(offered.error());
    if (compare(*offered, *current) <= 0) return std::optional<UpdateOffer>{};
    auto platform = manifest->platforms.find(settings.platform);
    if (platform == manifest->platforms.end())
        return fail(fmt::format("the update {} has no build for {}", manifest->version, settings.platform));
    return std::optional<UpdateOffer>(
        UpdateOffer{manifest->version, manifest->notes, manifest->pub_date, platform->second});
}

Result<void> install_update(const UpdaterSettings& settings, const UpdateStatus& status) {
    auto key = minisign::parse_public_key_base64(settings.public_key_base64);
    if (!key) return fail(fmt::format("cannot install updates: {}", key.error()));
    auto offer = check_for_update(settings);
    if (!offer) return fail(offer.error());
    if (!*offer) return fail(fmt::format("there is no newer version than {} to install", settings.current_version));
    auto signature = minisign::parse_signature((*offer)->download.signature);
    if (!signature) return fail(signature.error());

    auto client = common::HttpClient::create();
    if (!client) return fail(client.error());
    if (status) status("PENDING");
    auto response = get_https(*client, "update", (*offer)->download.url);
    if (!response) return fail(response.error());
    auto file = TempFile::create_beside(settings.program);
    if (!file) return fail(file.error());
    minisign::FileHash hash;
    for (;;) {
        auto chunk = response->next_chunk();
        if (!chunk) return fail(fmt::format("could not download the update: {}", chunk.error()));
        if (!*chunk) break;
        hash.update(**chunk);
        if (auto ok = file->write_all(**chunk); !ok) return fail(ok.error());
    }
    if (auto ok = minisign::verify(*key, *signature, hash.finish()); !ok)
        return fail(fmt::format("the update was not installed: {}", ok.error()));
    if (status) status("DOWNLOADED");
    if (auto ok = file->replace(settings.program); !ok) return fail(ok.error());
    if (status) status("DONE");
    return {};
}

}  // namespace baydock::shell
