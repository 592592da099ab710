// The page's build commands: the inventory summary shown before a patch build, the full
// and patch builds into a staging folder, and the ISO of a finished bundle. They own no
// build logic: each calls the pipeline operation the command line calls too, with the
// desktop's progress sink and docker engine, and answers its result unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "common/runtime.hpp"
#include "main/commands/shell.hpp"
#include "pipeline/delta_planning.hpp"

namespace baydock::commands {

// The answer of load_inventory; keys in the order of the fields.
struct InventorySummary {
    std::string version;  // as stored, not trimmed
    std::vector<std::string> compose_profiles;
    std::vector<std::string> effective_profiles;
    std::string storage;  // "disabled" only for a stored "storage": false
    uint64_t image_count = 0;
};

common::json::Ordered to_json(const InventorySummary& summary);

// Summarises the inventory at `path` (trimmed first). Reads one file of at most 16 MiB.
[[nodiscard]] Result<InventorySummary> load_inventory(const std::string& path);

// The answer of build_delta_bundle; keys in the order of the summary's fields.
common::json::Ordered to_json(const pipeline::BuildSummary& summary);

class BuildFolders;

// The full build of the page: "Success", or the pipeline's error text unchanged. Its
// events go to the pages as "download-progress" through a clone of `calling`. Refused
// with "A build is already running in {}" while another build writes into the folder.
// Call it from a worker thread of `runtime`, which it occupies for the whole build.
[[nodiscard]] Result<std::string> download_bundle(common::Runtime& runtime, BuildFolders& builds,
                                                  const WindowHandle& calling, const std::string& version,
                                                  const std::string& staging_dir,
                                                  const std::vector<std::string>& profiles,
                                                  const std::optional<std::string>& proxy);

// The patch build of the page (a full one of every profile without an inventory path),
// under the same rules as download_bundle.
[[nodiscard]] Result<pipeline::BuildSummary> build_delta_bundle(common::Runtime& runtime, BuildFolders& builds,
                                                                const WindowHandle& calling,
                                                                const std::string& version,
                                                                const std::string& staging_dir,
                                                                const std::optional<std::string>& inventory_path,
                                                                const std::vector<std::string>& profiles,
                                                                const std::optional<std::string>& proxy);

// Masters `source_dir` into `output_path`; the label is normalised by the mastering step.
// Blocks the calling thread until the ISO tool ends. Held by the same one-run-per-folder
// rule as the builds: "A build is already running in {}" while one writes the folder.
[[nodiscard]] Result<std::string> compile_iso(BuildFolders& builds, const std::string& source_dir,
                                              const std::string& output_path, const std::string& volume_label);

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
