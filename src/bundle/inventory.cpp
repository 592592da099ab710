// Reading and checking an appliance inventory file.
#include "bundle/inventory.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/os_error.hpp"
#include "common/text.hpp"

namespace baydock::bundle {
namespace json = common::json;

// The fields are read into a local image, and `out` is assigned only after read_record succeeds,
// so a failed decode leaves the caller's image as it was.
json::Decoded decode(const json::Value& v, InventoryImage& out) {
    InventoryImage image;
    const json::Field fields[] = {
        json::required("ref", image.ref),
        json::optional("repo_digests", image.repo_digests),
        json::optional("id", image.id),
    };
    if (auto r = json::read_record(v, "struct InventoryImage", fields); !r) return r;
    out = std::move(image);
    return {};
}

// Follows the same pattern as the image decoder. A missing `schema_version` keeps 0, which later
// passes the version check, and a missing `images` gives an empty list.
json::Decoded decode(const json::Value& v, Inventory& out) {
    Inventory inventory;
    const json::Field fields[] = {
        json::optional("schema_version", inventory.schema_version),
        json::required("kind", inventory.kind),
        json::optional("generated_at", inventory.generated_at),
        json::optional("version", inventory.version),
        json::optional("compose_profiles", inventory.compose_profiles),
        json::optional("effective_profiles", inventory.effective_profiles),
        json::optional("preferences", inventory.preferences),
        json::optional("images", inventory.images),
    };
    if (auto r = json::read_record(v, "struct Inventory", fields); !r) return r;
    out = std::move(inventory);
    return {};
}

Result<Inventory> read_inventory(const std::filesystem::path& path) {
    const std::string shown = common::lossy_utf8(path.native());

    // stat follows links, so a link to a large file is measured by its target.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return fail(fmt::format("Cannot read inventory {}: {}", shown, common::last_os_error()));
    // For example, a 16777217-byte file exceeds the 16777216-byte limit and is refused before any
    // byte is read.
    if (static_cast<uint64_t>(st.st_size) > kMaxInventoryBytes)
        return fail(fmt::format("{} is too large to be an inventory ({} bytes)", shown, st.st_size));

    // The size above says nothing about a FIFO or a device, and a file may grow after it
    // was measured: the read itself is bounded one byte past the limit.
    auto bytes = common::read_file_prefix(path, kMaxInventoryBytes + 1);
    if (!bytes) return fail(fmt::format("Cannot read inventory {}: {}", shown, bytes.error()));
    // The prefix read returns at most 16777217 bytes, so receiving that many means the source held
    // more than the limit.
    if (bytes->size() > kMaxInventoryBytes)
        return fail(fmt::format("{} is too large to be an inventory (more than {} bytes)", shown, kMaxInventoryBytes));
    // UTF-8 is checked before parsing, so the JSON reader only ever sees well-formed text.
    if (!common::is_valid_utf8(*bytes))
        return fail(fmt::format("Cannot read inventory {}: stream did not contain valid UTF-8", shown));

    // The text moves into the tree rather than being copied: a large inventory is held
    // once, beside the compact nodes that point into it.
    auto document = json::parse_owned(std::move(*bytes));
    if (!document) return fail(fmt::format("{}: inventory is not valid JSON: {}", shown, document.error()));
    Inventory inventory;
    // Decode failures such as a missing `kind` or a wrongly typed field use the same "not valid
    // JSON" wording as syntax errors.
    if (auto decoded = decode(document->root(), inventory); !decoded)
        return fail(fmt::format("{}: inventory is not valid JSON: {}", shown, decoded.error().text()));
    // The kind must match byte for byte; debug_quoted shows the found value in quotes.
    if (inventory.kind != kInventoryKind)
        return fail(fmt::format(
            "{}: this is not a ov offline inventory (kind {}); generate one with `ov offline inventory` on the appliance",
            shown, common::debug_quoted(inventory.kind)));
    // Only newer schemas are refused; version 0 (absent) and 1 are both accepted.
    if (inventory.schema_version > kInventorySchemaVersion)
        return fail(fmt::format("{}: inventory uses schema_version {}, newer than this app understands ({}); update the Baydock",
                                shown, inventory.schema_version, kInventorySchemaVersion));
    return inventory;
}

}  // namespace baydock::bundle
