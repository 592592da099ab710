// Reading the page's argument objects into the command records.
#include "main/commands/arguments.hpp"

#include <fmt/format.h>

namespace baydock::commands {

namespace json = common::json;

Result<void> read_arguments(std::string_view command, const json::Value& args,
                            std::span<const json::Field> fields) {
    for (const auto& field : fields) {
        const auto value = args.find(field.name);
        // A required key sent as null is not caught here: it falls through to the field's decoder,
        // which judges the null like any other value.
        if (!value || (!field.required && value->is_null())) {
            // An absent or null optional key leaves its target at the record's default, for
            // example an empty profile list or no proxy.
            if (!field.required) continue;
            return fail(fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}",
                                    field.name, command, command, field.name));
        }
        // The decoder's text leaves out the refused value, so only the key and the kind of value
        // reach the page.
        if (auto decoded = field.decode(*value); !decoded)
            return fail(fmt::format("invalid args `{}` for command `{}`: {}", field.name, command,
                                    decoded.error().description_without_value()));
    }
    // Every field was either read into its target or was an optional one that was skipped.
    return {};
}

Result<GreetArgs> read_greet_args(std::string_view command, const json::Value& args) {
    GreetArgs r;
    // The field holds a reference to r.name, so decoding writes straight into r; r is declared
    // before the field array and outlives it.
    const json::Field fields[] = {json::required("name", r.name)};
    if (auto read = read_arguments(command, args, fields); !read) return fail(read.error());
    return r;
}

Result<LoadInventoryArgs> read_load_inventory_args(std::string_view command, const json::Value& args) {
    LoadInventoryArgs r;
    const json::Field fields[] = {json::required("path", r.path)};
    if (auto read = read_arguments(command, args, fields); !read) return fail(read.error());
    return r;
}

Result<QueryReleasesArgs> read_query_releases_args(std::string_view command, const json::Value& args) {
    QueryReleasesArgs r;
    // The order of the fields matters only for errors: with both channel and proxy malformed, the
    // rejection names channel.
    const json::Field fields[] = {
        json::required("channel", r.channel),
        json::optional("customVersion", r.custom_version),
        json::optional("proxy", r.proxy),
    };
    if (auto read = read_arguments(command, args, fields); !read) return fail(read.error());
    return r;
}

Result<ListProfilesArgs> read_list_profiles_args(std::string_view command, const json::Value& args) {
    ListProfilesArgs r;
    const json::Field fields[] = {
        json::required("version", r.version),
        json::optional("proxy", r.proxy),
    };
    if (auto read = read_arguments(command, args, fields); !read) return fail(read.error());
    return r;
}

Result<DownloadBundleArgs> read_download_bundle_args(std::string_view command, const json::Value& args) {
    DownloadBundleArgs r;
    // Here profiles is required, so a missing list is refused, unlike in the patch build's record.
    const json::Field fields[] = {
        json::required("version", r.version),
        json::required("stagingDir", r.staging_dir),
        json::required("profiles", r.profiles),
        json::optional("proxy", r.proxy),
    };
    if (auto read = read_arguments(command, args, fields); !read) return fail(read.error());
    return r;
}

Result<BuildDeltaBundleArgs> read_build_delta_bundle_args(std::string_view command, const json::Value& args) {
    BuildDeltaBundleArgs r;
    // With profiles optional here, an absent or null list leaves the vector empty.
    const json::Field fields[] = {
        json::required("version", r.version),
        json::required("stagingDir", r.staging_dir),
        json::optional("inventoryPath", r.inventory_path),
        json::optional("profiles", r.profiles),
        json::optional("proxy", r.proxy),
    };
    if (auto read = read_arguments(command, args, fields); !read) return fail(read.error());
    return r;
}

Result<CompileIsoArgs> read_compile_iso_args(std::string_view command, const json::Value& args) {
    CompileIsoArgs r;
    const json::Field fields[] = {
        json::required("sourceDir", r.source_dir),
        json::required("outputPath", r.output_path),
        json::required("volumeLabel", r.volume_label),
    };
    if (auto read = read_arguments(command, args, fields); !read) return fail(read.error());
    return r;
}

Result<ChunkFileArgs> read_chunk_file_args(std::string_view command, const json::Value& args) {
    ChunkFileArgs r;
    // A chunk size of zero passes this reader; chunk_file refuses it before anything is written.
    const json::Field fields[] = {
        json::required("filePath", r.file_path),
        json::required("chunkSizeBytes", r.chunk_size_bytes),
        json::required("outputDir", r.output_dir),
    };
    if (auto read = read_arguments(command, args, fields); !read) return fail(read.error());
    return r;
}

Result<SftpUploadArgs> read_sftp_upload_args(std::string_view command, const json::Value& args) {
    SftpUploadArgs r;
    // Only password is optional; every other key, the port included, must be present.
    const json::Field fields[] = {
        json::required("host", r.host),
        json::required("port", r.port),
        json::required("username", r.username),
        json::optional("password", r.password),
        json::required("localPath", r.local_path),
        json::required("remoteDir", r.remote_dir),
    };
    if (auto read = read_arguments(command, args, fields); !read) return fail(read.error());
    return r;
}

}  // namespace baydock::commands
