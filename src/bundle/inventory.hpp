// The appliance inventory: what an installed appliance says it holds, read from the
// file its own tool writes (`ov offline inventory`). A patch bundle is planned against it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace baydock::bundle {

inline constexpr std::string_view kInventoryKind = "ov-offline-inventory";
inline constexpr uint32_t kInventorySchemaVersion = 1;  // the newest this program reads
inline constexpr uint64_t kMaxInventoryBytes = 16 * 1024 * 1024;

// One image the appliance holds. It has no digest of its own: `ref` may end with
// "@sha256:...", and `repo_digests` are "repository@digest" texts.
struct InventoryImage {
    std::string ref;
    std::vector<std::string> repo_digests;
    std::string id;  // carried, not consulted

    bool operator==(const InventoryImage&) const = default;
};

// Fields in declared order (which is also the order of the positional array form).
// Every field but `kind` (and an image's `ref`) defaults when its member is absent.
struct Inventory {
    uint32_t schema_version = 0;
    std::string kind;
    std::string generated_at;  // carried, not interpreted
    std::string version;       // the release installed on the appliance
    std::vector<std::string> compose_profiles;
    std::vector<std::string> effective_profiles;
    std::map<std::string, bool> preferences;  // "storage" is the key that is read
    std::vector<InventoryImage> images;

    bool operator==(const Inventory&) const = default;
};

// Loads and checks an inventory file. At most kMaxInventoryBytes + 1 bytes are ever
// read, so a FIFO, an endless device or a growing file can neither hang the caller nor
// exhaust memory. Messages name the path as given (ill-formed UTF-8 shown as U+FFFD):
//   "Cannot read inventory {path}: {os error}"            (metadata, open, read)
//   "{path} is too large to be an inventory ({n} bytes)"  (its size says so)
//   "{path} is too large to be an inventory (more than {max} bytes)"  (a FIFO, a device
//                                                   or a file that grew while read)
//   "Cannot read inventory {path}: stream did not contain valid UTF-8"
//   "{path}: inventory is not valid JSON: {reader text}"
//   "{path}: this is not a ov offline inventory (kind \"...\"); generate one with ..."
//   "{path}: inventory uses schema_version {n}, newer than this app understands (1); ..."
// Blocks for the read and the parse; touches no shared state.
[[nodiscard]] Result<Inventory> read_inventory(const std::filesystem::path& path);

common::json::Decoded decode(const common::json::Value& v, InventoryImage& out);
common::json::Decoded decode(const common::json::Value& v, Inventory& out);

}  // namespace baydock::bundle
