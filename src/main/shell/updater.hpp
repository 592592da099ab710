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
// URL must be HTTPS, and so must every hop of a redirect: a plaintext hop is refused
// before anything is sent to it. The signature must be bound to the offered version:
// its trusted comment names `file:ov-baydock-{version}` (what minisign writes by default
// for that file), so an older signed build cannot be offered under a newer number. The
// download goes to a temporary file beside the program, is refused once its announced or
// received size passes the cap or the whole install passes its deadline, and replaces
// the program by an atomic rename only once its signature, key id and trusted comment
// all verify; any failure leaves the program untouched and removes the temporary file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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

// Far larger than any build of the program: only a server that sends without end hits it.
inline constexpr uint64_t kMaxUpdateBytes = uint64_t{512} << 20;
// For the whole check and download, besides the HTTP client's idle limit: a server that
// drips a byte now and then is never silent long enough for that limit.
inline constexpr std::chrono::seconds kUpdateDeadline{30 * 60};

// The temporary files of downloads in progress. The program ends with _exit, which runs
// no destructor, so its close path removes them through this. Thread-safe.
class UpdateFiles {
public:
    // False once remove_all has run: the program is ending and makes no new file.
    [[nodiscard]] bool add(const std::string& path);
    // Runs `step` (the rename that makes the file the program) and, when it succeeds,
    // forgets the file; false when remove_all took the file first, and `step` did not run.
    [[nodiscard]] bool settle(const std::string& path, const std::function<bool()>& step);
    // Removes the file, unless remove_all already did.
    void discard(const std::string& path);
    // Removes every file still registered.
    void remove_all();

private:
    std::mutex mutex_;
    bool closed_ = false;
    std::set<std::string> paths_;
};

struct UpdaterSettings {
    std::string endpoint;           // "https://{host}/baydock-update.json"
    std::string current_version;    // this program's
    std::string public_key_base64;  // minisign .pub file, Base64
    std::string platform;           // key into "platforms"
    std::filesystem::path program;  // the file an install replaces
    uint64_t max_download_bytes = kMaxUpdateBytes;
    std::chrono::milliseconds deadline = kUpdateDeadline;
    std::shared_ptr<UpdateFiles> files;  // where a download's file is registered; may be null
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
