// The build commands over the pipeline's operations.
#include "main/commands/build_commands.hpp"

#include <system_error>

#include <fmt/format.h>

#include "bundle/inventory.hpp"
#include "bundle/iso_master.hpp"
#include "common/text.hpp"
#include "pipeline/delta_planning.hpp"

namespace baydock::commands {

common::json::Ordered to_json(const InventorySummary& summary) {
    common::json::Ordered out = common::json::Ordered::object();
    out["version"] = summary.version;
    out["compose_profiles"] = summary.compose_profiles;
    out["effective_profiles"] = summary.effective_profiles;
    out["storage"] = summary.storage;
    out["image_count"] = summary.image_count;
    return out;
}

Result<InventorySummary> load_inventory(const std::string& path) {
    auto inventory = bundle::read_inventory(std::filesystem::path(std::string(common::trim(path))));
    if (!inventory) return fail(inventory.error());
    bool disabled = pipeline::storage_preference(inventory->preferences) == false;
    return InventorySummary{
        .version = std::move(inventory->version),
        .compose_profiles = std::move(inventory->compose_profiles),
        .effective_profiles = std::move(inventory->effective_profiles),
        .storage = disabled ? "disabled" : "enabled",
        .image_count = inventory->images.size(),
    };
}

Result<std::string> compile_iso(const std::string& source_dir, const std::string& output_path,
                                const std::string& volume_label) {
    return bundle::compile_bundle_iso(source_dir, output_path, volume_label);
}

BuildFolders::Claim::~Claim() {
    if (!owner_) return;
    std::lock_guard lock(owner_->mutex_);
    owner_->busy_.erase(key_);
}

Result<BuildFolders::Claim> BuildFolders::claim(std::string_view staging_dir) {
    std::string key = folder_key(staging_dir);
    std::lock_guard lock(mutex_);
    if (!busy_.insert(key).second) return fail(fmt::format("A build is already running in {}", staging_dir));
    return Claim(this, std::move(key));
}

std::string BuildFolders::folder_key(std::string_view staging_dir) {
    std::error_code error;
    std::filesystem::path path = std::filesystem::absolute(std::filesystem::path(staging_dir), error);
    if (error) path = std::filesystem::path(staging_dir);
    std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
    if (error) resolved = path.lexically_normal();
    std::string key = resolved.lexically_normal().string();
    while (key.size() > 1 && key.ends_with('/')) key.pop_back();
    return key;
}

}  // namespace baydock::commands
