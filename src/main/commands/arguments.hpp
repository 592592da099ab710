// The argument records of the page's commands, read key by key in each record's order
// through the shared strict JSON reader.
//
// Keys are camelCase as the page sends them; keys a record does not read are ignored; an
// optional key that is absent or null reads as absent. A refused value is never echoed:
// the error names the key and what kind of value came, so a mistyped password stays
// secret. Errors are the whole rejection text:
//   "invalid args `{key}` for command `{command}`: command {command} missing required key {key}"
//   "invalid args `{key}` for command `{command}`: invalid type: integer, expected a string"
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace baydock::commands {

struct GreetArgs {
    std::string name;
};

struct LoadInventoryArgs {
    std::string path;
};

struct QueryReleasesArgs {
    std::string channel;
    std::optional<std::string> custom_version;
    std::optional<std::string> proxy;
};

struct ListProfilesArgs {
    std::string version;
    std::optional<std::string> proxy;
};

struct DownloadBundleArgs {
    std::string version;
    std::string staging_dir;
    std::vector<std::string> profiles;  // required: null is refused like any non-list
    std::optional<std::string> proxy;
};

struct BuildDeltaBundleArgs {
    std::string version;
    std::string staging_dir;
    std::optional<std::string> inventory_path;
    std::vector<std::string> profiles;  // absent or null: empty
    std::optional<std::string> proxy;
};

struct CompileIsoArgs {
    std::string source_dir;
    std::string output_path;
    std::string volume_label;
};

struct ChunkFileArgs {
    std::string file_path;
    uint64_t chunk_size_bytes = 0;
    std::string output_dir;
};

struct SftpUploadArgs {
    std::string host;
    uint16_t port = 0;
    std::string username;
    std::optional<std::string> password;
    std::string local_path;
    std::string remote_dir;
};

// Reads the fields in their order from `args` (a JSON object; anything else has none of
// the keys). The first field that fails ends the reading with its rejection text.
[[nodiscard]] Result<void> read_arguments(std::string_view command, const common::json::Value& args,
                                          std::span<const common::json::Field> fields);

// One reader per record; `command` is the name the call came with.
[[nodiscard]] Result<GreetArgs> read_greet_args(std::string_view command, const common::json::Value& args);
[[nodiscard]] Result<LoadInventoryArgs> read_load_inventory_args(std::string_view command,
                                                                 const common::json::Value& args);
[[nodiscard]] Result<QueryReleasesArgs> read_query_releases_args(std::string_view command,
                                                                 const common::json::Value& args);
[[nodiscard]] Result<ListProfilesArgs> read_list_profiles_args(std::string_view command,
                                                               const common::json::Value& args);
[[nodiscard]] Result<DownloadBundleArgs> read_download_bundle_args(std::string_view command,
                                                                   const common::json::Value& args);
[[nodiscard]] Result<BuildDeltaBundleArgs> read_build_delta_bundle_args(std::string_view command,
                                                                        const common::json::Value& args);
[[nodiscard]] Result<CompileIsoArgs> read_compile_iso_args(std::string_view command,
                                                           const common::json::Value& args);
[[nodiscard]] Result<ChunkFileArgs> read_chunk_file_args(std::string_view command, const common::json::Value& args);
[[nodiscard]] Result<SftpUploadArgs> read_sftp_upload_args(std::string_view command,
                                                           const common::json::Value& args);

}  // namespace baydock::commands
