// The desktop command that copies one file, or the regular files of one folder, into a
// folder on an SFTP server, reporting "sftp-progress" after every write. The password is
// sent only to a server whose host key the user's known_hosts file vouches for.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "main/commands/arguments.hpp"

namespace baydock::commands {

// The payload of "sftp-progress".
struct SftpProgress {
    std::string current_file;  // the remote name of the file being sent
    double percentage = 0.0;   // bytes_uploaded / total_bytes * 100; 100 when total_bytes is 0
    uint64_t bytes_uploaded = 0;  // over all files of this run so far
    uint64_t total_bytes = 0;     // all files' sizes, measured once before the first file
};

// Keys in the order of the fields.
common::json::Ordered to_json(const SftpProgress& progress);
// The compact JSON text the page receives ("percentage" keeps ".0" when whole).
std::string sftp_progress_payload(const SftpProgress& progress);

// Called on the uploading thread after every write; it must not block for long (the
// transfer waits for it) and it cannot stop the upload.
using SftpProgressCallback = std::function<void(const SftpProgress&)>;

// Both time-outs must be positive.
struct SftpUploadOptions {
    // Giving up on a TCP connect, over all addresses of the host.
    std::chrono::seconds connect_timeout{30};
    // The longest any one SSH or SFTP step (the handshake, the login, one 64 KiB write)
    // may take: a server that stops answering ends the run with
    // "SFTP server {}:{} did not answer for {} seconds". libssh2 counts whole seconds,
    // so the run may end up to a second later.
    std::chrono::seconds answer_timeout{60};
    // Empty: $HOME/.ssh/known_hosts (the password database's home folder without HOME).
    std::filesystem::path known_hosts_path;
};

// Uploads `local_path` (a file, or the regular files directly inside a folder) into
// `remote_dir` and answers "Successfully uploaded {} files ({} bytes) to SFTP server".
// All local checks come before any network step (a `local_path` holding a NUL names
// nothing). A `host` in brackets ("[::1]") is the address inside them; messages show the
// host as given. Blocks its thread for the whole run;
// concurrent runs share nothing. The password appears in no error text and no event.
[[nodiscard]] Result<std::string> sftp_upload(const SftpUploadArgs& request, const SftpProgressCallback& on_progress,
                                              const SftpUploadOptions& options = {});

// The path's last component as UTF-8 text; nothing when it has none ("/", "..") or it
// is not valid UTF-8. Trailing slashes are ignored.
std::optional<std::string> file_name_text(const std::filesystem::path& path);

// "Failed to open local file '{}': {}" (the local path, the I/O error's text).
std::string local_open_error(const std::filesystem::path& path, std::string_view io_error);

// "Failed to create remote file '{}': {}" (the remote path, the SSH error's text).
std::string remote_create_error(std::string_view remote_path, std::string_view ssh_error);

}  // namespace baydock::commands
