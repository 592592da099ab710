// The one-build-per-folder rule of the desktop's build commands.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"

namespace baydock::commands {

// The staging folders that builds are writing into right now. Two builds into one folder
// would delete and rewrite each other's files, so the second is refused while the first
// runs. Folders are compared as absolute paths with links resolved as far as they exist
// and "." and ".." folded. Thread-safe.
class BuildFolders {
public:
    // Held for the length of one build; the folder is free again when it goes.
    class Claim {
    public:
        Claim(Claim&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), key_(std::move(other.key_)) {}
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;
        Claim& operator=(Claim&&) = delete;
        ~Claim();

    private:
        friend class BuildFolders;
        Claim(BuildFolders* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
        BuildFolders* owner_;
        std::string key_;
    };

    // "A build is already running in {}" (the folder as given) while another claim holds it.
    [[nodiscard]] Result<Claim> claim(std::string_view staging_dir);

    // The form in which two folder texts are compared.
    static std::string folder_key(std::string_view staging_dir);

private:
    std::mutex mutex_;
    std::set<std::string> busy_;
};

}  // namespace baydock::commands
