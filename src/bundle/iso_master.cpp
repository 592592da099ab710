// ISO mastering: the volume label, the image archive's compression, the checksum file
// and the ISO tool's run, in that order.
#include "bundle/iso_master.hpp"

#include <sys/stat.h>

#include <optional>
#include <vector>

#include <fmt/format.h>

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
        if (static_cast<std::uint64_t>(file.metadata.st_size) > kLargeFileBytes) large = true;
        return {};
    });
}

std::vector<std::string> iso_tool_arguments(std::string_view tool, bool large_files, std::string_view volume_label,
                                            std::string_view output_path, std::string_view source_dir) {
    std::vector<std::string> args;
    const bool xorriso = tool == "xorriso";
    if (xorriso) {
        // At ISO level 3 xorriso stores files over 4 GiB in several extents by itself.
        args = {"-as", "mkisofs", "-iso-level", "3"};
    } else if (large_files) {
        args = {"-allow-limited-size", "-udf"};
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

// Runs the ISO tool into `image`, a temporary file beside the ISO's final name.
// xorriso's image arrives on its standard output and passes through SHA-256 on its way
// into the file (its digest comes back); the other tools write the file themselves by
// its path and their standard output goes to our standard error.
Result<common::ExitStatus> run_iso_tool(const std::vector<std::string>& argv, std::string_view output_path,
                                        common::StagedFile& image, std::optional<std::string>& digest) {
    const std::string& tool = argv.front();
    ProcessOptions options{.argv = argv,
                           .stdin_mode = StdinMode::inherit,
                           .stdout_mode = OutputMode::to_stderr,
                           .stderr_mode = OutputMode::inherit};
    if (tool != "xorriso") {
        auto run = common::run_process(options);
        if (!run) return fail(fmt::format("Failed to execute {}: {}", tool, run.error()));
        return run->status;
    }

    options.stdout_mode = OutputMode::capture;
    auto child = common::ChildProcess::spawn(options);
    if (!child) return fail(fmt::format("Failed to execute {}: {}", tool, child.error()));
    common::Sha256 hash;
    std::optional<std::string> write_error;
    auto run = child->wait_streaming([&](std::string_view chunk) -> Result<void> {
        hash.update(chunk);
        auto written = image.append(chunk);
        if (!written) write_error = written.error();
        return written;
    });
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

    bool large_files = false;
    if (auto scanned = scan_bundle_tree(dir, large_files); !scanned) return fail(FailureKind::build, scanned.error());

    // The image is written under a temporary name beside the ISO and takes the ISO's
    // name only once the tool succeeded: a tool that fails or is stopped leaves the last
    // ISO as it was, and no cut image under its name.
    auto image = common::StagedFile::create(std::filesystem::path(std::string(output_path)));
    if (!image) return fail(FailureKind::build, fmt::format("Failed to create {}: {}", output_path, image.error()));

    std::vector<std::string> argv{*tool};
    for (auto& arg : iso_tool_arguments(*tool, large_files, label, image->path().string(), source_dir))
        argv.push_back(std::move(arg));
    // The tool's messages go to our standard error: our standard output may carry a
    // result document.
    std::optional<std::string> digest;
    auto status = run_iso_tool(argv, output_path, *image, digest);
    if (!status) return fail(FailureKind::build, status.error());
    if (!status->success())
        return fail(FailureKind::build, fmt::format("ISO compilation failed with status: {}", status->text()));
    return MasteredIso{
        .message = fmt::format("ISO compiled successfully at {} using {} with volume label {}", output_path, *tool, label),
        .image = std::move(*image),
        .digest = std::move(digest),
    };
}

}  // namespace baydock::bundle
