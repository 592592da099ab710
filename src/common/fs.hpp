// File operations with the project's rules: created files get 0666 and folders 0777 less
// the umask; a file we write is never written through a symbolic link that someone
// planted at its name (the link is replaced, not followed); removal never follows links.
//
// Every error text is the operating system's own ("{} (os error {})"); callers put their
// sentence around it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace baydock::common {

// A file opened for writing from the start (created or truncated). Movable, closes on
// destruction; close() reports the error a plain destructor would lose.
class OutputFile {
public:
    // Replaces a symbolic link at `path` instead of writing through it.
    [[nodiscard]] static Result<OutputFile> create(const std::filesystem::path& path);
    // Like create, but for generated scripts: mode 0755 less the umask.
    [[nodiscard]] static Result<OutputFile> create_executable(const std::filesystem::path& path);

    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&& other) noexcept;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    // Writes every byte, retrying EINTR and completing short writes.
    [[nodiscard]] Result<void> write_all(std::string_view bytes);
    [[nodiscard]] Result<void> close();
    int fd() const { return fd_; }

private:
    explicit OutputFile(int fd) : fd_(fd) {}
    int fd_ = -1;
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
    int fd() const { return fd_; }

private:
    explicit InputFile(int fd) : fd_(fd) {}
    int fd_ = -1;
};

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
// removed as links, never followed.
[[nodiscard]] Result<void> remove_tree(const std::filesystem::path& path);

// True when the path names something, following symbolic links (a dangling link is not).
bool exists_following_links(const std::filesystem::path& path);

// The process umask, read without changing it for other threads (from /proc, with a
// fallback that is safe before threads start).
mode_t current_umask();

}  // namespace baydock::common
