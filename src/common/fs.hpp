// File operations with the project's rules: created files get 0666 and folders 0777 less
// the umask; a file we write is never written through a symbolic link that someone
// planted at its name (the link is replaced, not followed); removal never follows links.
//
// Every error text is the operating system's own ("{} (os error {})"); callers put their
// sentence around it.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "common/unique_fd.hpp"

namespace baydock::common {

// A file opened for writing from the start (created or truncated). Movable, closes on
// destruction; close() reports the error a plain destructor would lose.
class OutputFile {
public:
    // Replaces a symbolic link at `path` instead of writing through it.
    [[nodiscard]] static Result<OutputFile> create(const std::filesystem::path& path);
    // The same for the entry `name` of the open folder `dir_fd`: the folder is not looked
    // up again by its path.
    [[nodiscard]] static Result<OutputFile> create_at(int dir_fd, const std::string& name);
    // Like create, but for generated scripts: mode 0755 less the umask.
    [[nodiscard]] static Result<OutputFile> create_executable(const std::filesystem::path& path);
    // A script that travels to other machines with the files it reassembles (chunk_file's
    // reassembly script): exactly 0755 whatever the umask, so whoever unpacks it can run it.
    [[nodiscard]] static Result<OutputFile> create_script(const std::filesystem::path& path);

    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&& other) noexcept;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    // Writes every byte, retrying EINTR and completing short writes.
    [[nodiscard]] Result<void> write_all(std::string_view bytes);
    [[nodiscard]] Result<void> close();
    int fd() const { return fd_.get(); }

private:
    friend class StagedFile;
    explicit OutputFile(int fd) : fd_(fd) {}
    UniqueFd fd_;
};

// A file opened for reading. Movable, closes on destruction.
class InputFile {
public:
    [[nodiscard]] static Result<InputFile> open(const std::filesystem::path& path);

    InputFile(InputFile&& other) noexcept;
    InputFile& operator=(InputFile&& other) noexcept;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

    // Reads up to buffer.size() bytes; 0 at end of file. EINTR is retried.
    [[nodiscard]] Result<size_t> read(std::span<char> buffer);
    // Fills the buffer unless the file ends first; returns the count read.
    [[nodiscard]] Result<size_t> read_full(std::span<char> buffer);
    int fd() const { return fd_.get(); }

private:
    friend class BeneathFolder;
    explicit InputFile(int fd) : fd_(fd) {}
    UniqueFd fd_;
};

// A folder whose contents came from outside (a release archive, an earlier build), held
// open so that what is read from it never leaves it. A path below the folder is walked
// one name at a time from the folder's descriptor with O_NOFOLLOW opens; a symbolic link
// on the way is followed only while its target stays below the folder: an absolute
// target, or a ".." above the folder, is refused with "{path} leads outside {folder}
// through a symbolic link". Only regular files (and folders, whose reads fail as usual)
// are opened for reading: a FIFO, a device or a socket is refused with "{path} is a
// FIFO, not a regular file" (or "a character device", "a block device", "a socket")
// before it is opened, so it can neither hang the read nor feed it without end. Other
// errors are the operating system's text alone.
//
// `relative` is "/"-separated below the folder ("" is the folder itself). Thread-safe:
// the calls share only the folder's descriptor.
class BeneathFolder {
public:
    // The folder itself is opened as named (a link to it is followed: the caller chose it).
    [[nodiscard]] static Result<BeneathFolder> open(const std::filesystem::path& dir);

    const std::filesystem::path& path() const { return path_; }
    int fd() const { return fd_.get(); }

    // What `relative` leads to, links followed within the folder.
    [[nodiscard]] Result<struct stat> stat(std::string_view relative) const;
    [[nodiscard]] Result<InputFile> open_file(std::string_view relative) const;
    [[nodiscard]] Result<std::string> read_file(std::string_view relative) const;
    // The whole file as UTF-8 text; "stream did not contain valid UTF-8" when it is not.
    [[nodiscard]] Result<std::string> read_text(std::string_view relative) const;
    // A folder below, opened for listing.
    [[nodiscard]] Result<UniqueFd> open_folder(std::string_view relative) const;

    // The texts above, for callers that meet the same cases themselves.
    std::string escape_error(std::string_view relative) const;
    std::string not_regular_error(std::string_view relative, mode_t mode) const;

private:
    BeneathFolder(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
    std::string error_text(std::string_view relative, int err) const;

    UniqueFd fd_;
    std::filesystem::path path_;
};

// One read below `dir` by the rules of BeneathFolder.
[[nodiscard]] Result<std::string> read_file_beneath(const std::filesystem::path& dir, std::string_view relative);
[[nodiscard]] Result<std::string> read_text_beneath(const std::filesystem::path& dir, std::string_view relative);
[[nodiscard]] Result<InputFile> open_file_beneath(const std::filesystem::path& dir, std::string_view relative);

// The names of a "/"-separated path, without the empty ones and ".": "a//./b/" gives
// {"a", "b"}. ".." stays; what it means is the caller's.
std::vector<std::string_view> path_components(std::string_view path);

// The folder that holds `path`: its parent, or "." for a bare name.
std::filesystem::path parent_folder(const std::filesystem::path& path);

// "a FIFO", "a socket", "a character device", "a block device", "a symbolic link",
// "a folder", "a regular file" for a mode's file type.
std::string_view file_kind(mode_t mode);

// "{path} is a FIFO, not a regular file", with the kind of `mode`.
std::string not_regular_file_error(const std::filesystem::path& path, mode_t mode);

// The whole file in one write (created or truncated; 0666 less umask; no link followed).
[[nodiscard]] Result<void> write_file(const std::filesystem::path& path, std::string_view bytes);

// The whole file's bytes.
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);

// At most `limit` bytes of the file: a FIFO or an endless device cannot hang or exhaust
// memory. The caller decides what a result of exactly `limit` bytes means.
[[nodiscard]] Result<std::string> read_file_prefix(const std::filesystem::path& path, size_t limit);

// The folder and its missing parents, 0777 less umask; an existing folder is fine.
[[nodiscard]] Result<void> create_directories(const std::filesystem::path& path);

// Removes one file or symbolic link (never what it points to).
[[nodiscard]] Result<void> remove_file(const std::filesystem::path& path);

// Removes a folder and everything in it, or a single file; symbolic links inside are
// removed as links, never followed. Nothing there is success. A folder whose owner may
// not empty it (an archive's 0555) is given u+rwx first. Two descriptors at most are
// held, however deep the tree.
[[nodiscard]] Result<void> remove_tree(const std::filesystem::path& path);

// True when the path names something, following symbolic links (a dangling link is not).
bool exists_following_links(const std::filesystem::path& path);

// The process umask, read without changing it for other threads (from /proc, with a
// fallback that is safe before threads start).
mode_t current_umask();

}  // namespace baydock::common
