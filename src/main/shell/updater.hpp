// The self-updater: a signed update manifest of our own at an HTTPS endpoint, and the
// replacement of the program file by a newer, minisign-verified build.
//
// The manifest (JSON, `baydock-update.json`):
//   {
//     "version": "0.2.0",                       semantic version of the offered build
//     "notes": "What changed",                   optional; shown by the page
//     "pub_date": "2025-06-01T12:00:00Z",        optional
//     "platforms": {
//       "linux-x86_64": {
//         "url": "https://host/ov-baydock-0.2.0",
//         "signature": "<the whole .minisig file made by `minisign -S -m ov-baydock-0.2.0`>"
//       }
//     }
//   }
// An update is offered only when "version" is strictly newer than the running one. Every
// URL must be HTTPS, also after redirects. The download goes to a temporary file beside
// the program and replaces the program by an atomic rename only once its signature,
// key id and trusted comment all verify; any failure leaves the program untouched and
// removes the temporary file.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace baydock::shell {

struct PlatformUpdate {
    std::string url;
    std::string signature;
};

struct UpdateManifest {
    std::string version;
    std::string notes;
    std::string pub_date;
    std::map<std::string, PlatformUpdate> platforms;
};

struct UpdaterSettings {
    std::string endpoint;           // "https://{host}/baydock-update.json"
    std::string current_version;    // this program's
    std::string public_key_base64;  // minisign .pub file, Base64
    std::string platform;           // key into "platforms"
    std::filesystem::path program;  // the file an install replaces
};

// What the page is told of an available update.
struct UpdateOffer {
    std::string version;
    std::string body;  // the release notes
    std::string date;
    PlatformUpdate download;
};

// "linux-x86_64", "linux-aarch64", ...: the platform key of this build.
std::string update_platform();

[[nodiscard]] Result<UpdateManifest> parse_update_manifest(std::string_view text);

// The offer when the server has a strictly newer version for this platform, nothing when
// it has not. Blocks on the network.
[[nodiscard]] Result<std::optional<UpdateOffer>> check_for_update(const UpdaterSettings& settings);

// Status words as the install reaches them: "PENDING" (downloading), "DOWNLOADED"
// (verified), "DONE" (the program file is replaced).
using UpdateStatus = std::function<void(std::string_view status)>;

// Checks again, downloads, verifies and replaces `settings.program`. Blocks on the
// network and the disk; the file streams through a fixed buffer.
[[nodiscard]] Result<void> install_update(const UpdaterSettings& settings, const UpdateStatus& status = {});

}  // namespace baydock::shell
