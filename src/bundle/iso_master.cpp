// ISO mastering: the volume label, the image archive's compression, the checksum file
// and the ISO tool's run, in that order.
#include "bundle/iso_master.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "bundle/bundle_file.hpp"
#include "bundle/checksums.hpp"
#include "bundle/layout.hpp"
#include "bundle/manifest.hpp"
#include "bundle/tree_walk.hpp"
#include "common/fs.hpp"
#include "common/gzip_writer.hpp"
#include "common/os_error.hpp"
#include "common/process.hpp"
#include "common/sha256.hpp"
#include "common/staged_file.hpp"
#include "common/stop.hpp"
#include "common/text.hpp"

namespace baydock::bundle {
namespace {

using common::OutputMode;
using common::ProcessOptions;
using common::StdinMode;

// A path a tool would read as an option gets "./" in front; messages keep the original.
std::string tool_path(std::string_view path) {
    if (path.starts_with('-')) return fmt::format("./{}", path);
    return std::string(path);
}

}  // namespace

std::string iso_volume_label(std::string_view requested) {
    std::string upper = common::to_upper(requested);
    std::string_view rest = upper;
    if (rest.starts_with(kVolumeLabelPrefix)) rest.remove_prefix(kVolumeLabelPrefix.size());
    std::string label(kVolumeLabelPrefix);
    for (size_t i = 0; i < rest.size() && label.size() < kVolumeLabelLength;) {
        label.push_back(common::is_ascii_alnum(rest[i]) ? rest[i] : '_');
        i += common::utf8_sequence_length(static_cast<unsigned char>(rest[i]));
    }
    return label;
}

bool bundle_requires_images(const std::filesystem::path& dir) {
    auto text = read_bundle_text(dir, layout::kManifestFile);
    if (text) {
        if (auto manifest = parse_bundle_manifest(*text)) {
            return manifest->kind == to_text(BundleKind::full) ||
                   (manifest->kind == to_text(BundleKind::delta) && !manifest->images.empty());
        }
    }
    return common::exists_following_links(dir / layout::kImageDigestsFile);
}

Result<void> gzip_images_archive(const std::filesystem::path& dir) {
    common::FileDigests none;
    return gzip_images_archive(dir, none);
}

namespace {

// A write of the compressed archive that failed: a full disk is named with the file.
std::string compression_write_error(const std::filesystem::path& dir, const std::string& error) {
    if (common::says_disk_full(error))
        return fmt::format("Failed to write {}: {}", (dir / layout::kCompressedImagesArchive).string(), error);
    return fmt::format("Built-in compression failed: {}", error);
}

// The compressed archive takes its name in one step, its digest is kept for the
// checksums, and only then does images.tar go (a failed delete is ignored).
Result<void> put_compressed_in_place(const std::filesystem::path& dir, CompressedArchive compressed,
                                     common::FileDigests& known) {
    auto placed = compressed.file.commit();
    if (!placed) return fail(fmt::format("Failed to create images.tar.gz: {}", placed.error()));
    known.remember(*placed, std::move(compressed.digest));
    (void)common::remove_file(dir / layout::kImagesArchive);
    return {};
}

}  // namespace

Result<void> gzip_images_archive(const std::filesystem::path& dir, common::FileDigests& known) {
    auto input = common::open_file_beneath(dir, layout::kImagesArchive);
    if (!input) return fail(fmt::format("Failed to open images.tar: {}", input.error()));
    // Made anew, so it gets the mode of a new file (0666 less the umask) even where an
    // older build left an archive of another mode; it takes the final name only once whole.
    auto output = common::StagedFile::create(dir / layout::kCompressedImagesArchive);
    if (!output) return fail(fmt::format("Failed to create images.tar.gz: {}", output.error()));
    common::Sha256 hash;
    auto gzip = common::GzipWriter::create(output->file(), &hash);
    if (!gzip) return fail(fmt::format("Built-in compression failed: {}", gzip.error()));

    std::vector<char> buffer(8192);
    for (;;) {
        if (auto going = common::check_not_stopped(); !going) return going;
        auto n = input->read(buffer);
        if (!n) return fail(fmt::format("Built-in compression failed: {}", n.error()));
        if (*n == 0) break;
        if (auto written = gzip->write(std::string_view(buffer.data(), *n)); !written)
            return fail(compression_write_error(dir, written.error()));
    }
    if (auto finished = gzip->finish(); !finished) {
        if (common::says_disk_full(finished.error())) return fail(compression_write_error(dir, finished.error()));
        return fail(fmt::format("Failed to finalize gzip encoder: {}", finished.error()));
    }
    auto digest = hash.hex_digest();
    if (!digest) return fail(fmt::format("Failed to finalize gzip encoder: {}", digest.error()));
    return put_compressed_in_place(dir, CompressedArchive{std::move(*output), std::move(*digest)}, known);
}

Result<void> compress_images_archive(const std::filesystem::path& dir, common::FileDigests& known) {
    const std::filesystem::path archive = dir / layout::kImagesArchive;
    auto compressed = compress_with_tool(tool_path(archive.string()), dir / layout::kCompressedImagesArchive);
    if (!compressed) return fail(compressed.error());
    if (*compressed) return put_compressed_in_place(dir, std::move(**compressed), known);
    return gzip_images_archive(dir, known);
}

Result<void> scan_bundle_tree(const std::filesystem::path& dir, bool& large) {
    return walk_tree(dir, [&](const TreeFile& file) -> Result<void> {
        if (static_cast<std::uint64_t>(file.metadata.st_size) >= kLargeFileBytes) large = true;
        return {};
    });
}

std::string joliet_name(std::string_view name) {
    std::string out;
    size_t characters = 0;
    for (size_t i = 0; i < name.size() && characters < kJolietNameLength; ++characters) {
        const size_t length = std::min(common::utf8_sequence_length(static_cast<unsigned char>(name[i])), name.size() - i);
        const char c = name[i];
        // UCS-2 holds no character beyond U+FFFF, which takes four bytes in UTF-8.
        if (length == 4 || c == '*' || c == ':' || c == ';' || c == '?' || c == '\\')
            out += '_';
        else
            out.append(name.substr(i, length));
        i += length;
    }
    return out;
}

namespace {

// The Joliet names of one folder's entries, to tell which ones the tool changes.
struct JolietFolder {
    std::map<std::string, std::set<std::string>> by_joliet;  // Joliet name -> names
};

std::string shown(std::string_view path) { return common::escape_outside_text(path); }

std::vector<std::string> joliet_warnings(const std::map<std::string, JolietFolder>& folders) {
    std::vector<std::pair<std::string, std::string>> warnings;  // (path, text)
    constexpr std::string_view kWhy =
        "where the ISO is read through Joliet (Windows), SHA256SUMS does not check it there; Rock Ridge keeps the "
        "name";
    for (const auto& [folder, names] : folders) {
        const std::string prefix = folder.empty() ? "" : folder + "/";
        for (const auto& [joliet, originals] : names.by_joliet) {
            if (originals.size() > 1) {
                std::vector<std::string> paths;
                for (const auto& name : originals) paths.push_back(fmt::format("`{}`", shown(prefix + name)));
                for (const auto& name : originals)
                    warnings.emplace_back(prefix + name,
                                          fmt::format("Joliet gives {} one name, `{}`, and the ISO tool renames "
                                                      "them: {}",
                                                      fmt::join(paths, " and "), shown(prefix + joliet), kWhy));
                continue;
            }
            const std::string& name = *originals.begin();
            if (name == joliet) continue;
            warnings.emplace_back(prefix + name, fmt::format("Joliet renames `{}` to `{}`: {}", shown(prefix + name),
                                                             shown(prefix + joliet), kWhy));
        }
    }
    std::sort(warnings.begin(), warnings.end());
    // A group of names sharing one Joliet name is said once.
    std::vector<std::string> texts;
    for (auto& [path, text] : warnings)
        if (std::find(texts.begin(), texts.end(), text) == texts.end()) texts.push_back(std::move(text));
    return texts;
}

}  // namespace

Result<IsoTreeScan> scan_iso_tree(const std::filesystem::path& dir) {
    IsoTreeScan scan;
    std::map<std::string, JolietFolder> folders;  // by path below `dir`, "" for `dir`
    std::set<std::string> seen;                   // paths already placed in their folder
    auto walked = walk_tree(dir, [&](const TreeFile& file) -> Result<void> {
        const auto size = static_cast<std::uint64_t>(file.metadata.st_size);
        if (size >= kLargeFileBytes && !scan.large_file) {
            scan.large_file = std::string(file.relative);
            scan.large_file_bytes = size;
        }
        // Each folder on the way, and the file, once in its folder's list of names.
        std::string parent;
        for (std::string_view part : common::path_components(file.relative)) {
            std::string path = parent.empty() ? std::string(part) : parent + "/" + std::string(part);
            if (seen.insert(path).second) folders[parent].by_joliet[joliet_name(part)].insert(std::string(part));
            parent = std::move(path);
        }
        return {};
    });
    if (!walked) return fail(walked.error());
    scan.joliet_warnings = joliet_warnings(folders);
    return scan;
}

std::vector<std::string> iso_tool_arguments(std::string_view tool, std::string_view volume_label,
                                            std::string_view output_path, std::string_view source_dir) {
    std::vector<std::string> args;
    const bool xorriso = tool == "xorriso";
    if (xorriso) {
        // At ISO level 3 xorriso stores files of 4 GiB or more in several extents.
        args = {"-as", "mkisofs", "-iso-level", "3"};
    }
    for (std::string_view arg : {"-r", "-J", "-joliet-long", "-V"}) args.emplace_back(arg);
    args.emplace_back(volume_label);
    args.emplace_back("-o");
    // xorriso writes the image, byte for byte the same, to its standard output, which
    // the caller streams into the file; its own messages then go to standard error.
    args.push_back(xorriso ? std::string("-") : tool_path(output_path));
    args.push_back(tool_path(source_dir));
    return args;
}

namespace {

// The image archive as the ISO carries it: images.tar, which must be the regular file
// docker wrote, compressed into images.tar.gz (by pigz or gzip, else built in); a bundle
// that needs images and has neither archive is refused.
Result<void> compress_images_for_iso(const std::filesystem::path& dir, std::string_view source_dir,
                                     common::FileDigests& known) {
    const std::filesystem::path archive = dir / layout::kImagesArchive;
    const bool images_required = bundle_requires_images(dir);
    const bool have_archive = common::exists_following_links(archive);
    // The compressors follow a link and read whatever it names, for ever if it is a
    // device: the archive must be the regular file docker wrote.
    if (have_archive) {
        struct stat st {};
        if (::lstat(archive.c_str(), &st) != 0) return fail(common::last_os_error());
        if (!S_ISREG(st.st_mode)) return fail(common::not_regular_file_error(archive, st.st_mode));
    }
    if (!have_archive) {
        if (images_required && !common::exists_following_links(dir / layout::kCompressedImagesArchive))
            return fail(fmt::format("images.tar is missing from {}: this bundle must contain its container images "
                                    "(rebuild the Full Release with Docker available)",
                                    source_dir));
        return {};
    }
    return compress_images_archive(dir, known);
}

// Whether a line of a tool's messages reports an error: xorriso's (and libisofs's)
// severities above a warning, or genisoimage's and mkisofs's own "{tool}: ..." lines
// that are not warnings.
bool reads_as_error(std::string_view line, std::string_view tool) {
    for (std::string_view severity : {": FAILURE : ", ": SORRY : ", ": FATAL : ", ": ABORT : "})
        if (line.find(severity) != std::string_view::npos) return true;
    if (tool == "xorriso") return false;
    const std::string own = fmt::format("{}: ", tool);
    return line.starts_with(own) && !line.substr(own.size()).starts_with("Warning");
}

// The line of a failed tool's messages that says why: its last error line, else its last
// line that is not blank; escaped, as all of the tool's words are when shown.
std::optional<std::string> last_error_line(std::string_view messages, std::string_view tool) {
    std::optional<std::string_view> error, last;
    size_t start = 0;
    while (start < messages.size()) {
        size_t end = std::min(messages.find('\n', start), messages.size());
        std::string_view line = common::trim(messages.substr(start, end - start));
        if (!line.empty()) {
            last = line;
            if (reads_as_error(line, tool)) error = line;
        }
        start = end + 1;
    }
    if (!error) error = last;
    if (!error) return std::nullopt;
    return common::escape_outside_text(*error);
}

// A tool's messages onto our standard error as they come, where they went before they
// were taken in, each line escaped (a name in them, or a byte the tool passed on, is
// outside text), and the last of them kept for the error of a tool that fails.
class ToolMessages {
public:
    // A consumer for the tool's output streams.
    Result<void> take(std::string_view chunk) {
        pending_ += chunk;
        for (size_t end; (end = pending_.find('\n')) != std::string::npos;) {
            relay(std::string_view(pending_).substr(0, end));
            pending_.erase(0, end + 1);
        }
        return {};
    }
    // What is left of a last line without its line feed.
    void finish() {
        if (!pending_.empty()) relay(pending_);
        pending_.clear();
    }
    const std::string& kept() const { return kept_; }

private:
    // Enough lines for the one that says why, however long the tool talked.
    static constexpr size_t kKept = 64 << 10;

    void relay(std::string_view line) {
        const std::string text = common::escape_outside_text(line) + "\n";
        for (std::string_view rest = text; !rest.empty();) {
            ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // nobody reads it: the run's outcome does not depend on it
            rest.remove_prefix(static_cast<size_t>(n));
        }
        kept_.append(line).push_back('\n');
        if (kept_.size() > kKept) kept_.erase(0, kept_.find('\n', kept_.size() - kKept) + 1);
    }

    std::string pending_;
    std::string kept_;
};

// Runs the ISO tool into `image`, a temporary file beside the ISO's final name.
// xorriso's image arrives on its standard output and passes through SHA-256 on its way
// into the file (its digest comes back); the other tools write the file themselves by
// its path. What they say (xorriso's standard error; both streams of the others) goes
// through `messages`.
Result<common::ExitStatus> run_iso_tool(const std::vector<std::string>& argv, std::string_view output_path,
                                        common::StagedFile& image, std::optional<std::string>& digest,
                                        ToolMessages& messages) {
    const std::string& tool = argv.front();
    const ProcessOptions options{.argv = argv,
                                 .stdin_mode = StdinMode::inherit,
                                 .stdout_mode = OutputMode::capture,
                                 .stderr_mode = OutputMode::capture};
    auto child = common::ChildProcess::spawn(options);
    if (!child) return fail(fmt::format("Failed to execute {}: {}", tool, child.error()));
    const common::OutputConsumer said = [&](std::string_view chunk) { return messages.take(chunk); };
    if (tool != "xorriso") {
        auto run = child->wait_streaming(said, said);
        messages.finish();
        if (!run) return fail(fmt::format("Failed to execute {}: {}", tool, run.error()));
        return run->status;
    }

    common::Sha256 hash;
    std::optional<std::string> write_error;
    auto run = child->wait_streaming(
        [&](std::string_view chunk) -> Result<void> {
            hash.update(chunk);
            auto written = image.append(chunk);
            if (!written) write_error = written.error();
            return written;
        },
        said);
    messages.finish();
    if (write_error) return fail(fmt::format("Failed to write {}: {}", output_path, *write_error));
    if (!run) return fail(fmt::format("Failed to execute {}: {}", tool, run.error()));
    if (!run->status.success()) return run->status;
    if (auto hashed = hash.hex_digest()) digest = std::move(*hashed);
    return run->status;
}

}  // namespace

Outcome<std::string> compile_bundle_iso(std::string_view source_dir, std::string_view output_path,
                                        std::string_view volume_label) {
    common::FileDigests known;
    return compile_bundle_iso(source_dir, output_path, volume_label, known);
}

Outcome<std::string> compile_bundle_iso(std::string_view source_dir, std::string_view output_path,
                                        std::string_view volume_label, common::FileDigests& known) {
    auto mastered = master_bundle_iso(source_dir, output_path, volume_label, known);
    if (!mastered) return std::unexpected(std::move(mastered.error()));
    if (auto placed = put_iso_in_place(*mastered, known); !placed) return fail(FailureKind::build, placed.error());
    return std::move(mastered->message);
}

Result<void> put_iso_in_place(MasteredIso& iso, common::FileDigests& known) {
    auto placed = iso.image.commit();
    if (!placed) return fail(fmt::format("Failed to write {}: {}", iso.image.final_path().string(), placed.error()));
    if (iso.digest) known.remember(*placed, std::move(*iso.digest));
    return {};
}

Outcome<MasteredIso> master_bundle_iso(std::string_view source_dir, std::string_view output_path,
                                       std::string_view volume_label, common::FileDigests& known) {
    const std::string label = iso_volume_label(volume_label);
    const std::filesystem::path dir(source_dir);

    if (auto compressed = compress_images_for_iso(dir, source_dir, known); !compressed)
        return fail(FailureKind::build, compressed.error());
    if (auto sums = refresh_sha256sums(dir, known); !sums) return fail(FailureKind::build, sums.error());

    auto tool = find_iso_tool();
    if (!tool)
        return fail(FailureKind::environment, std::string(kNoIsoToolText));

    auto scanned = scan_iso_tree(dir);
    if (!scanned) return fail(FailureKind::build, scanned.error());
    if (scanned->large_file && *tool != "xorriso")
        return fail(FailureKind::environment,
                    fmt::format("{} is {} bytes: {} would put a file of 4 GiB or more on the ISO cut, whole only in "
                                "a UDF tree (ISO 9660 holds at most 4 GiB less one byte in one extent); install "
                                "xorriso, which stores it whole in several extents",
                                (dir / *scanned->large_file).string(), scanned->large_file_bytes, *tool));

    // The image is written under a temporary name beside the ISO and takes the ISO's
    // name only once the tool succeeded: a tool that fails or is stopped leaves the last
    // ISO as it was, and no cut image under its name.
    auto image = common::StagedFile::create(std::filesystem::path(std::string(output_path)));
    if (!image) return fail(FailureKind::build, fmt::format("Failed to create {}: {}", output_path, image.error()));

    std::vector<std::string> argv{*tool};
    for (auto& arg : iso_tool_arguments(*tool, label, image->path().string(), source_dir))
        argv.push_back(std::move(arg));
    // The tool's messages go to our standard error: our standard output may carry a
    // result document.
    std::optional<std::string> digest;
    ToolMessages messages;
    auto status = run_iso_tool(argv, output_path, *image, digest, messages);
    if (!status) return fail(FailureKind::build, status.error());
    if (!status->success()) {
        std::string failed = fmt::format("ISO compilation failed with status: {}", status->text());
        if (auto line = last_error_line(messages.kept(), *tool)) failed += fmt::format(": {}", *line);
        return fail(FailureKind::build, std::move(failed));
    }
    return MasteredIso{
        .message = fmt::format("ISO compiled successfully at {} using {} with volume label {}", output_path, *tool, label),
        .image = std::move(*image),
        .digest = std::move(digest),
        .warnings = std::move(scanned->joliet_warnings),
    };
}

}  // namespace baydock::bundle
