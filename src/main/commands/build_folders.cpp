// The staging folders that the desktop's builds are writing into.
#include "main/commands/build_folders.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

namespace baydock::commands {

// A moved-from claim has no owner and frees nothing, so only the claim that holds the key last
// erases it.
BuildFolders::Claim::~Claim() {
    if (!owner_) return;
    std::lock_guard lock(owner_->mutex_);
    owner_->busy_.erase(key_);
}

Result<BuildFolders::Claim> BuildFolders::claim(std::string_view staging_dir) {
    std::string key = folder_key(staging_dir);
    std::lock_guard lock(mutex_);
    // insert fails for a key that is already held, so two texts naming one folder, such as "out"
    // and "./out/", collide.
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
