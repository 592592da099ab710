// The chunk_file command: one streaming pass that writes the parts and their digests, then
// the checksum file and the reassembly scripts.
#include "main/commands/chunk_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "bundle/checksums.hpp"
#include "common/fs.hpp"
#include "common/os_error.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"

namespace baydock::commands {
namespace {

namespace fs = std::filesystem;

constexpr size_t kReadBufferBytes = 64 * 1024;

// The last component as a path library that folds "." and trailing separators sees it:
// "a/b/" and "a/b/." give "b"; a root, "." and anything ending in ".." have none.
std::optional<std::string> last_component(std::string_view path) {
    std::optional<std::string_view> last;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t end = std::min(path.find('/', pos), path.size());
        std::string_view part = path.substr(pos, end - pos);
        if (!part.empty() && part != ".") last = part;
        pos = end + 1;
    }
    if (!last || *last == "..") return std::nullopt;
    return std::string(*last);
}

// A double quote cannot be written safely inside the batch script's quoted places, and a
// control character (a line break above all) cannot stand in line-based files.
bool usable_in_scripts(std::string_view name) {
    for (size_t i = 0; i < name.size(); ++i) {
        auto c = static_cast<unsigned char>(name[i]);
        if (c == '"' || c < 0x20 || c == 0x7F) return false;
        // U+0080..U+009F; the name is well-formed UTF-8, so 0xC2 is always a lead byte.
        if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F) return false;
    }
    return true;
}

// For the inside of a double-quoted shell word.
std::string shell_double_quoted(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c == '"' || c == '$' || c == '`' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// For the inside of the single-quoted `grep -E` pattern, matching the name literally:
// SHA256SUMS may list other files split into the same folder, and "a.iso" must not
// match the line of "a_iso".
std::string grep_single_quoted(std::string_view name) {
    std::string out;
    for (char c : name) {
        switch (c) {
            case '\\': case '^': case '$': case '[': case '(': case ')':
            case '*': case '+': case '?': case '{': case '|': case '.':
                out += '\\';
                out += c;
                break;
            case '\'':
                out += "'\\''";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string batch_percent_doubled(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c == '%') out += '%';
        out += c;
    }
    return out;
}

// For an unquoted batch word: the operators are taken literally only behind a caret.
std::string batch_unquoted(std::string_view name) {
    std::string out;
    for (char c : batch_percent_doubled(name)) {
        if (c == '^' || c == '&' || c == '|' || c == '<' || c == '>') out += '^';
        out += c;
    }
    return out;
}

std::string posix_script(std::string_view name) {
    std::string quoted = shell_double_quoted(name);
    // cat would read a leading "-" as an option; "./" keeps the glob the same files.
    std::string glob_start = name.starts_with('-') ? "./" + quoted : quoted;
    std::string pattern = grep_single_quoted(name);
    std::string out;
    out += "#!/bin/sh\n";
    out += fmt::format("# Reassemble {} from its parts, then verify the checksum.\n", name);
    out += fmt::format("cat \"{}\".part-* > \"{}\"\n", glob_start, quoted);
    out += "if command -v sha256sum >/dev/null 2>&1; then\n";
    out += fmt::format("  grep -E '[ *]{}$' SHA256SUMS | sha256sum -c -\n", pattern);
    out += "elif command -v shasum >/dev/null 2>&1; then\n";
    out += fmt::format("  grep -E '[ *]{}$' SHA256SUMS | shasum -a 256 -c -\n", pattern);
    out += "else\n";
    out += "  echo \"sha256sum or shasum not found, please check digest manually\"\n";
    out += "fi\n";
    return out;
}

// cmd.exe takes no line longer than 8,191 characters: the parts are copied in batches
// whose lines stay under this many bytes (a character is at least one byte).
constexpr size_t kBatchLineBytes = 8000;

std::string windows_script(std::string_view name, const std::vector<std::string>& part_names) {
    const std::string quoted = batch_percent_doubled(name);
    std::string out;
    out += "@echo off\r\n";
    // A "!" in a name is a name's character, never a variable's.
    out += "setlocal DisableDelayedExpansion\r\n";
    out += fmt::format("echo Reassembling {}...\r\n", batch_unquoted(name));
    // Every part is there before the first byte is copied: a missing one stops the
    // script here, not at a checksum that cannot match.
    for (const auto& part : part_names)
        out += fmt::format("if not exist \"{}\" goto missing\r\n", batch_percent_doubled(part));
    // The first batch makes the file; each further one is appended to it ("copy a+b",
    // without a destination, stores the result under the first name).
    const std::string first_head = "copy /y /b ";
    const std::string first_tail = fmt::format(" \"{}\"", quoted);
    const std::string append_head = fmt::format("copy /y /b \"{}\"", quoted);
    size_t next = 0;
    while (next < part_names.size()) {
        const bool first = next == 0;
        std::string line = first ? first_head : append_head;
        const std::string tail = first ? first_tail : "";
        bool any = false;
        while (next < part_names.size()) {
            const std::string piece =
                fmt::format("{}\"{}\"", (any || !first) ? "+" : "", batch_percent_doubled(part_names[next]));
            if (any && line.size() + piece.size() + tail.size() > kBatchLineBytes) break;
            line += piece;
            any = true;
            ++next;
        }
        out += line + tail + "\r\n";
        out += "if errorlevel 1 goto failed\r\n";
    }
    out += "echo Verifying checksum...\r\n";
    out += fmt::format("certutil -hashfile \"{}\" SHA256\r\n", quoted);
    out += "echo Please verify the hash matches the one in SHA256SUMS:\r\n";
    out += fmt::format("findstr /C:\"{}\" SHA256SUMS\r\n", quoted);
    out += "exit /b 0\r\n";
    out += ":missing\r\n";
    out += fmt::format("echo A part of {} is missing from this folder; nothing was joined. 1>&2\r\n", batch_unquoted(name));
    out += "exit /b 1\r\n";
    out += ":failed\r\n";
    out += fmt::format("echo Joining the parts of {} failed; its checksum was not verified. 1>&2\r\n", batch_unquoted(name));
    out += "exit /b 1\r\n";
    return out;
}

// Parts of an earlier run under the same name, which the shell script's glob would take
// in. Folders are left alone: they are nobody's part file.
Result<void> remove_stale_parts(const fs::path& dir, const std::string& name) {
    std::string prefix = name + ".part-";
    std::vector<fs::path> stale;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->path().filename().native().starts_with(prefix)) continue;
        std::error_code type_ec;
        if (it->symlink_status(type_ec).type() == fs::file_type::directory) continue;
        stale.push_back(it->path());
    }
    if (ec) return fail(common::os_error_text(ec.value()));
    for (const auto& path : stale) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(common::last_os_error());
    }
    return {};
}

// The names this run writes into `dir` or removes from it: the checksum file, the two
// scripts, and every "{name}.part-*" (stale parts go first).
bool is_run_output(std::string_view entry, const std::string& name) {
    return entry == "SHA256SUMS" || entry == fmt::format("reassemble-{}.sh", name) ||
           entry == fmt::format("reassemble-{}.bat", name) || entry.starts_with(name + ".part-");
}

// The source must not be one of the files the run writes or removes (same device and
// inode, whatever name or link leads to it): splitting SHA256SUMS into its own folder
// would empty it first and report success.
Result<void> refuse_source_among_outputs(const fs::path& dir, const std::string& name, const struct stat& source,
                                         const std::string& file_path) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_run_output(it->path().filename().native(), name)) continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        if (st.st_dev == source.st_dev && st.st_ino == source.st_ino)
            return fail(fmt::format("{} is {}, a file this run would overwrite; choose another output folder",
                                    file_path, it->path().string()));
    }
    if (ec) return fail(common::os_error_text(ec.value()));
    return {};
}

// Hashes the whole file on a helper thread while the caller hashes and writes the part:
// every byte goes into two independent SHA-256 chains, and one thread computing both takes
// about twice as long as a single pass over the file. The helper shares nothing with other
// runs. If no thread can be started it hashes on the caller's thread.
class WholeFileHasher {
public:
    WholeFileHasher() {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
        }
    }
    ~WholeFileHasher() {
        if (!thread_.joinable()) return;
        wait();
        state_.store(stopping, std::memory_order_release);
        state_.notify_all();
        thread_.join();
    }
    WholeFileHasher(const WholeFileHasher&) = delete;
    WholeFileHasher& operator=(const WholeFileHasher&) = delete;

    // The bytes must stay unchanged until wait() returns.
    void start(std::string_view bytes) {
        if (!thread_.joinable()) {
            hash_.update(bytes);
            return;
        }
        pending_ = bytes;
        state_.store(busy, std::memory_order_release);
        state_.notify_all();
    }

    void wait() {
        if (!thread_.joinable()) return;
        while (state_.load(std::memory_order_acquire) == busy) state_.wait(busy, std::memory_order_acquire);
    }

    Result<std::string> hex_digest() {
        wait();
        return hash_.hex_digest();
    }

private:
    enum : uint32_t { idle, busy, stopping };

    void run() {
        for (;;) {
            state_.wait(idle, std::memory_order_acquire);
            uint32_t state = state_.load(std::memory_order_acquire);
            if (state == stopping) return;
            if (state != busy) continue;
            hash_.update(pending_);
            state_.store(idle, std::memory_order_release);
            state_.notify_all();
        }
    }

    common::Sha256 hash_;
    std::string_view pending_;
    std::atomic<uint32_t> state_{idle};
    std::thread thread_;
};



std::string too_many_parts(uint64_t chunk_size_bytes, const std::string& file_path) {
    return fmt::format("Chunk size {} is too small: {} would be split into more than {} parts", chunk_size_bytes,
                       file_path, kMaxChunkParts);
}

// Writes the parts of one run: "{name}.part-000" and on, each of the chunk size but the
// last, each hashed as it is written. A part is created when its first byte comes (an
// empty source still gets one empty part, at finish).
class PartWriter {
public:
    PartWriter(fs::path dir, std::string name, uint64_t chunk_size_bytes, std::string file_path)
        : dir_(std::move(dir)), name_(std::move(name)), chunk_size_(chunk_size_bytes), file_path_(std::move(file_path)) {}

    Result<void> write(std::string_view bytes) {
        while (!bytes.empty()) {
            if (!part_) {
                // The file grew after its size was checked.
                if (names_.size() >= kMaxChunkParts) return fail(too_many_parts(chunk_size_, file_path_));
                if (auto opened = open_part(); !opened) return opened;
            }
            size_t take = static_cast<size_t>(std::min<uint64_t>(chunk_size_ - part_bytes_, bytes.size()));
            std::string_view piece = bytes.substr(0, take);
            hash_.update(piece);
            if (auto written = part_->write_all(piece); !written) return fail(written.error());
            part_bytes_ += take;
            if (part_bytes_ == chunk_size_) {
                if (auto closed = close_part(); !closed) return closed;
            }
            bytes.remove_prefix(take);
        }
        return {};
    }

    // Closes the part still open, or writes the one empty part of an empty source.
    Result<void> finish() {
        if (names_.empty()) {
            if (auto opened = open_part(); !opened) return opened;
        }
        if (part_) return close_part();
        return {};
    }

    const std::vector<std::string>& paths() const { return paths_; }
    const std::vector<std::string>& names() const { return names_; }
    const std::vector<std::string>& digests() const { return digests_; }

private:
    Result<void> open_part() {
        std::string part_name = fmt::format("{}.part-{:03}", name_, names_.size());
        auto file = common::OutputFile::create(dir_ / part_name);
        if (!file) return fail(file.error());
        paths_.push_back((dir_ / part_name).string());
        names_.push_back(std::move(part_name));
        part_.emplace(std::move(*file));
        part_bytes_ = 0;
        return {};
    }

    Result<void> close_part() {
        if (auto closed = part_->close(); !closed) return fail(closed.error());
        part_.reset();
        auto digest = hash_.hex_digest();
        if (!digest) return fail(digest.error());
        digests_.push_back(std::move(*digest));
        return {};
    }

    fs::path dir_;
    std::string name_;
    uint64_t chunk_size_;
    std::string file_path_;
    std::vector<std::string> paths_;
    std::vector<std::string> names_;
    std::vector<std::string> digests_;
    std::optional<common::OutputFile> part_;
    common::Sha256 hash_;
    uint64_t part_bytes_ = 0;
};

// The name a checksum line ("{digest}  {name}" or "{digest} *{name}") lists, if it is one.
std::optional<std::string_view> listed_name(std::string_view line) {
    constexpr size_t kDigest = 64;
    if (line.size() <= kDigest + 2 || line[kDigest] != ' ' || (line[kDigest + 1] != ' ' && line[kDigest + 1] != '*'))
        return std::nullopt;
    for (char c : line.substr(0, kDigest))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return std::nullopt;
    return line.substr(kDigest + 2);
}

// The largest SHA256SUMS of the folder that is read to keep its other lines: far above
// what any number of split files lists.
constexpr size_t kMaxKeptChecksumsBytes = size_t{16} << 20;

// The lines of the folder's SHA256SUMS that are about other files: another file split
// into the same folder keeps its lines, and with them its reassembly's check. Lines of
// this name and of its parts (of any earlier run) go; the rest stays as it was, in order.
Result<std::string> other_checksum_lines(const fs::path& dir, const std::string& name) {
    const fs::path sums = dir / "SHA256SUMS";
    common::UniqueFd fd(::open(sums.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        // None yet, or a link (which is replaced, never read through).
        if (errno == ENOENT || errno == ELOOP) return std::string();
        return fail(common::last_os_error());
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(common::last_os_error());
    if (!S_ISREG(st.st_mode)) return fail(common::not_regular_file_error(sums, st.st_mode));
    if (static_cast<uint64_t>(st.st_size) > kMaxKeptChecksumsBytes)
        return fail(fmt::format("{} is larger than {} MiB, too large to be a list of checksums: move it away or choose "
                                "another output folder",
                                sums.string(), kMaxKeptChecksumsBytes >> 20));
    // Read through the descriptor that was checked, not by its name again.
    std::string text;
    std::vector<char> buffer(kReadBufferBytes);
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(common::last_os_error());
        if (n == 0) break;
        text.append(buffer.data(), static_cast<size_t>(n));
        if (text.size() > kMaxKeptChecksumsBytes) return fail(fmt::format("{} grew while it was read", sums.string()));
    }
    std::string kept;
    const std::string parts_prefix = name + ".part-";
    size_t start = 0;
    while (start < text.size()) {
        size_t end = std::min(text.find('\n', start), text.size());
        std::string_view line = std::string_view(text).substr(start, end - start);
        start = end + 1;
        if (auto listed = listed_name(line); listed && (*listed == name || listed->starts_with(parts_prefix))) continue;
        if (line.empty()) continue;
        kept.append(line);
        kept += '\n';
    }
    return kept;
}

// SHA256SUMS (the lines of other files split into the folder, then the whole file, then
// every part) and the two reassembly scripts.
Result<void> write_reassembly_files(const fs::path& dir, const std::string& name, const std::string& whole_digest,
                                    const PartWriter& parts, const std::string& other_lines) {
    std::string sums = other_lines + fmt::format("{}  {}\n", whole_digest, name);
    for (size_t i = 0; i < parts.names().size(); ++i)
        sums += fmt::format("{}  {}\n", parts.digests()[i], parts.names()[i]);
    if (auto written = common::write_file(dir / "SHA256SUMS", sums); !written) return fail(written.error());

    auto script = common::OutputFile::create_script(dir / fmt::format("reassemble-{}.sh", name));
    if (!script) return fail(script.error());
    if (auto written = script->write_all(posix_script(name)); !written) return fail(written.error());
    if (auto written = common::write_file(dir / fmt::format("reassemble-{}.bat", name), windows_script(name, parts.names()));
        !written)
        return fail(written.error());
    return script->close();
}

}  // namespace

Result<std::vector<std::string>> chunk_file(const std::string& file_path, uint64_t chunk_size_bytes,
                                            const std::string& output_dir) {
    // A path with a NUL would be cut short by every system call; nothing exists by it.
    struct stat source {};
    if (file_path.find('\0') != std::string::npos || ::stat(file_path.c_str(), &source) != 0)
        return fail(fmt::format("File does not exist: {}", file_path));
    auto raw_name = last_component(file_path);
    if (!raw_name) return fail("Invalid file path");
    std::string name = common::lossy_utf8(*raw_name);
    // A folder, a device or a FIFO has no bytes to split: /dev/zero would never end, and
    // a folder would cost the stale parts before the read failed.
    if (!S_ISREG(source.st_mode)) return fail(common::not_regular_file_error(file_path, source.st_mode));

    // Refusals come before anything is written: a zero size would never advance, too many
    // parts would be joined out of order, and some names cannot be scripted safely.
    if (chunk_size_bytes == 0) return fail("Chunk size must be greater than zero");
    if (!usable_in_scripts(name))
        return fail(fmt::format("File name {} cannot be used in a reassembly script", common::debug_quoted(name)));
    // The file's own line in SHA256SUMS must check it: "-" would have `sha256sum -c` read
    // standard input, and a file named SHA256SUMS would be replaced by the list itself.
    if (auto fault = bundle::checksum_name_fault(name))
        return fail(fmt::format("File name {} cannot be listed in SHA256SUMS: {}", common::debug_quoted(name), *fault));
    if (name == "SHA256SUMS")
        return fail("File name \"SHA256SUMS\" cannot be split: the parts' own SHA256SUMS would take its place "
                    "(rename the file first)");
    auto expected_size = static_cast<uint64_t>(source.st_size);
    uint64_t expected_parts = expected_size == 0 ? 1 : (expected_size - 1) / chunk_size_bytes + 1;
    if (expected_parts > kMaxChunkParts) return fail(too_many_parts(chunk_size_bytes, file_path));

    if (output_dir.find('\0') != std::string::npos) return fail(common::os_error_text(EINVAL));
    // An empty folder is the working folder, as on the command line; the part paths are
    // then the bare names.
    const fs::path dir(output_dir);
    const fs::path folder = output_dir.empty() ? fs::path(".") : dir;
    if (auto made = common::create_directories(folder); !made) return fail(made.error());
    auto input = common::InputFile::open(file_path);
    if (!input) return fail(input.error());
    struct stat opened {};
    if (::fstat(input->fd(), &opened) != 0) return fail(common::last_os_error());
    if (!S_ISREG(opened.st_mode)) return fail(common::not_regular_file_error(file_path, opened.st_mode));
    if (auto own = refuse_source_among_outputs(folder, name, opened, file_path); !own) return fail(own.error());
    // Read before anything is written: a list that cannot be kept stops the run here.
    auto other_lines = other_checksum_lines(folder, name);
    if (!other_lines) return fail(other_lines.error());
    // Only once the source is open: a run that cannot read it must not cost the old parts.
    if (auto removed = remove_stale_parts(folder, name); !removed) return fail(removed.error());

    PartWriter parts(dir, name, chunk_size_bytes, file_path);
    std::string whole_digest;
    {
        std::vector<char> buffer(kReadBufferBytes);
        // Declared after the buffer so that it stops reading it before the buffer goes.
        WholeFileHasher whole;
        for (;;) {
            auto count = input->read(buffer);
            if (!count) return fail(count.error());
            if (*count == 0) break;
            std::string_view bytes(buffer.data(), *count);
            whole.start(bytes);
            if (auto written = parts.write(bytes); !written) return fail(written.error());
            whole.wait();
        }
        if (auto finished = parts.finish(); !finished) return fail(finished.error());
        auto digest = whole.hex_digest();
        if (!digest) return fail(digest.error());
        whole_digest = std::move(*digest);
    }
    if (auto written = write_reassembly_files(dir, name, whole_digest, parts, *other_lines); !written)
        return fail(written.error());
    return parts.paths();
}

Result<std::vector<std::string>> chunk_file(const ChunkFileArgs& request) {
    return chunk_file(request.file_path, request.chunk_size_bytes, request.output_dir);
}

}  // namespace baydock::commands
