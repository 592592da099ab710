// A file that appears under its final name only once it is whole: it is written under a
// temporary name beside that name and renamed over it at the end, so a run that fails,
// is stopped or is killed never leaves a cut file (an ISO, images.tar.gz, result.json)
// where a reader takes it for the real one, and the file that was there stays until the
// new one replaces it in one step.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/fs.hpp"
#include "common/result.hpp"

namespace baydock::common {

class StagedFile {
public:
    // A new, empty file ".{name}.partial-XXXXXX" in the folder of `final_path` (0666 less
    // the umask), after removing the temporary files of `final_path` that a run which was
    // killed left there. The file is locked (flock) for as long as this object holds it,
    // and a temporary file that is locked is never removed: it is another running
    // program's. The caller holds whatever keeps other runs from writing the same final
    // name at the same time (the name's lock). The error is the OS text.
    [[nodiscard]] static Result<StagedFile> create(const std::filesystem::path& final_path);

    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&& other) noexcept;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    // Removes the temporary file unless it was committed.
    ~StagedFile();

    OutputFile& file() { return *file_; }
    // Writes `bytes` at the end, every byte (OutputFile::write_all), and starts the
    // writeback of what came before every 32 MiB: a large file streamed in (an ISO, the
    // compressed images) is mostly on disk by the time it is synced.
    [[nodiscard]] Result<void> append(std::string_view bytes);
    // The temporary name, for a tool that writes the file by its path.
    const std::filesystem::path& path() const { return path_; }
    const std::filesystem::path& final_path() const { return final_path_; }

    // Puts the file's bytes on disk (fdatasync). The error is the OS text.
    [[nodiscard]] Result<void> sync();

    // Renames the file over its final name (replacing what was there) and closes it,
    // with its writeback started. Gives the file's metadata as it stands under the final
    // name (a rename changes its change time), for a digest taken while it was written.
    // The error is the OS text of the close or the rename; the temporary file is then
    // removed.
    [[nodiscard]] Result<struct stat> commit();

    // Leaves the temporary file where it stands, no longer removed by this object: a
    // record of a commit names it, and whoever carries the commit out renames it.
    void keep();

    // The temporary files of `final_path` a killed run may have left: ".{name}.partial-*".
    static bool is_leftover_of(const std::filesystem::path& final_path, std::string_view name);

private:
    StagedFile(OutputFile file, UniqueFd lock, std::filesystem::path path, std::filesystem::path final_path);
    void discard();

    std::optional<OutputFile> file_;
    UniqueFd lock_;  // a descriptor of its own, holding the file's lock until it is renamed
    uint64_t unflushed_ = 0;
    std::filesystem::path path_;
    std::filesystem::path final_path_;
};

// A whole small file replaced in one step and put on disk: `bytes` written under a
// temporary name beside `path` (its folders made first), synced, renamed over it, and
// the folder synced. A name that is not a file (/dev/stdout, a FIFO) cannot be renamed
// over and is written as it stands. The error is the OS text.
[[nodiscard]] Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes);

// Six random lower-case letters and digits, for names of ours that must not meet
// another run's.
std::string random_name_suffix();

}  // namespace baydock::common
