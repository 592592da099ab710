#include "bundle/iso_master.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "bundle/checksums.hpp"
#include "bundle/manifest.hpp"
#include "bundle/tree_walk.hpp"
#include "common/fs.hpp"
#include "common/os_error.hpp"
#include "common/process.hpp"
#include "common/text.hpp"

namespace baydock::bundle {
namespace {

using common::OutputMode;
using common::ProcessOptions;
using common::StdinMode;

bool is_ascii_alphanumeric(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Bytes in the UTF-8 sequence that starts with `lead` (the text is well-formed).
size_t utf8_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    return 4;
}

// A path a tool would read as an option gets "./" in front; messages keep the original.
std::string tool_path(std::string_view path) {
    if (path.starts_with('-')) return fmt::format("./{}", path);
    return std::string(path);
}

// The gzip tools count as present only when their version probe starts and succeeds.
bool compressor_present(const std::string& name) {
    auto probe = common::run_process(ProcessOptions{.argv = {name, "--version"},
                                                    .stdin_mode = StdinMode::inherit,
                                                    .stdout_mode = OutputMode::discard,
                                                    .stderr_mode = OutputMode::discard});
    return probe && probe->status.success();
}

enum class Compressed { done, try_next };

// Runs "{name} -f {archive}" with our standard error for both its streams (our standard
// output may carry a result document): the tool replaces images.tar by images.tar.gz
// itself.
Result<Compressed> run_compressor(const std::string& name, const std::string& archive) {
    if (!compressor_present(name)) return Compressed::try_next;
    auto run = common::run_process(ProcessOptions{.argv = {name, "-f", archive},
                                                  .stdin_mode = StdinMode::inherit,
                                                  .stdout_mode = OutputMode::to_stderr,
                                                  .stderr_mode = OutputMode::inherit});
    if (!run) return fail(fmt::format("Failed to run {}: {}", name, run.error()));
    return run->status.success() ? Compressed::done : Compressed::try_next;
}

std::string zlib_error(const z_stream& stream, int code) {
    return stream.msg ? std::string(stream.msg) : std::string(zError(code));
}

// Owns an initialised deflate stream.
struct Deflater {
    z_stream stream{};
    bool ready = false;
    ~Deflater() {
        if (ready) deflateEnd(&stream);
    }
};

}  // namespace

std::string iso_volume_label(std::string_view requested) {
    std::string upper = common::to_upper(requested);
    std::string_view rest = upper;
    if (rest.starts_with(kVolumeLabelPrefix)) rest.remove_prefix(kVolumeLabelPrefix.size());
    std::string label(kVolumeLabelPrefix);
    for (size_t i = 0; i < rest.size() && label.size() < kVolumeLabelLength;) {
        auto lead = static_cast<unsigned char>(rest[i]);
        label.push_back(is_ascii_alphanumeric(lead) ? static_cast<char>(lead) : '_');
        i += utf8_length(lead);
    }
    return label;
}

bool bundle_requires_images(const std::filesystem::path& dir) {
    auto text = common::read_text_beneath(dir, BUNDLE_MANIFEST_FILE);
    if (text) {
        if (auto manifest = parse_bundle_manifest(*text)) {
            return manifest->kind == "full" || (manifest->kind == "delta" && !manifest->images.empty());
        }
    }
    return common::exists_following_links(dir / "image-digests.tsv");
}

Result<void> gzip_images_archive(const std::filesystem::path& dir) {
    const std::filesystem::path archive = dir / "images.tar";
    auto input = common::open_file_beneath(dir, "images.tar");
    if (!input) return fail(fmt::format("Failed to open images.tar: {}", input.error()));
    auto output = common::OutputFile::create(dir / "images.tar.gz");
    if (!output) return fail(fmt::format("Failed to create images.tar.gz: {}", output.error()));

    Deflater deflater;
    z_stream& z = deflater.stream;
    // windowBits 15 + 16 asks for a gzip wrapper; memLevel 8 is zlib's default.
    int code = deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    if (code != Z_OK) return fail(fmt::format("Built-in compression failed: {}", zlib_error(z, code)));
    deflater.ready = true;
    // zlib would record this machine's OS (3, Unix); the header must say "unknown" (255)
    // so the same input gives the same bytes everywhere.
    gz_header header{};
    header.os = 255;
    code = deflateSetHeader(&z, &header);
    if (code != Z_OK) return fail(fmt::format("Built-in compression failed: {}", zlib_error(z, code)));

    std::vector<char> in(8192);
    std::vector<char> out(65536);
    // Drains the compressor until it wants more input (or, finishing, until the end).
    auto pump = [&](int flush) -> Result<int> {
        int rc;
        do {
            z.next_out = reinterpret_cast<Bytef*>(out.data());
            z.avail_out = static_cast<uInt>(out.size());
            rc = deflate(&z, flush);
            if (rc == Z_STREAM_ERROR || (rc == Z_BUF_ERROR && flush == Z_FINISH)) return fail(zlib_error(z, rc));
            size_t produced = out.size() - z.avail_out;
            if (produced > 0) {
                if (auto written = output->write_all(std::string_view(out.data(), produced)); !written)
                    return fail(written.error());
            }
        } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
        return rc;
    };

    for (;;) {
        auto n = input->read(in);
        if (!n) return fail(fmt::format("Built-in compression failed: {}", n.error()));
        if (*n == 0) break;
        z.next_in = reinterpret_cast<Bytef*>(in.data());
        z.avail_in = static_cast<uInt>(*n);
        if (auto pumped = pump(Z_NO_FLUSH); !pumped)
            return fail(fmt::format("Built-in compression failed: {}", pumped.error()));
    }
    if (auto finished = pump(Z_FINISH); !finished)
        return fail(fmt::format("Failed to finalize gzip encoder: {}", finished.error()));
    if (auto closed = output->close(); !closed)
        return fail(fmt::format("Failed to finalize gzip encoder: {}", closed.error()));

    (void)common::remove_file(archive);
    return {};
}

bool iso_tool_runs(const std::string& name) {
    auto child = common::ChildProcess::spawn(ProcessOptions{.argv = {name},
                                                            .stdin_mode = StdinMode::inherit,
                                                            .stdout_mode = OutputMode::discard,
                                                            .stderr_mode = OutputMode::discard});
    if (!child) return child.error() != common::os_error_text(ENOENT);
    child->kill(SIGKILL);
    (void)child->wait();
    return true;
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
    if (tool == "xorriso") {
        // At ISO level 3 xorriso stores files over 4 GiB in several extents by itself.
        args = {"-as", "mkisofs", "-iso-level", "3"};
    } else if (large_files) {
        args = {"-allow-limited-size", "-udf"};
    }
    for (std::string_view arg : {"-r", "-J", "-joliet-long", "-V"}) args.emplace_back(arg);
    args.emplace_back(volume_label);
    args.emplace_back("-o");
    args.push_back(tool_path(output_path));
    args.push_back(tool_path(source_dir));
    return args;
}

Result<std::string> compile_bundle_iso(std::string_view source_dir, std::string_view output_path,
                                       std::string_view volume_label) {
    const std::string label = iso_volume_label(volume_label);
    const std::filesystem::path dir(source_dir);

    const bool images_required = bundle_requires_images(dir);
    const bool have_archive = common::exists_following_links(dir / "images.tar");
    // The compressors follow a link and read whatever it names, for ever if it is a
    // device: the archive must be the regular file docker wrote.
    if (have_archive) {
        struct stat st {};
        if (::lstat((dir / "images.tar").c_str(), &st) != 0) return fail(common::last_os_error());
        if (!S_ISREG(st.st_mode)) return fail(common::not_regular_file_error(dir / "images.tar", st.st_mode));
    }
    if (!have_archive && images_required && !common::exists_following_links(dir / "images.tar.gz")) {
        return fail(fmt::format("images.tar is missing from {}: this bundle must contain its container images "
                                "(rebuild the Full Release with Docker available)",
                                source_dir));
    }

    if (have_archive) {
        const std::string archive = tool_path((dir / "images.tar").string());
        bool compressed = false;
        for (const std::string name : {"pigz", "gzip"}) {
            auto run = run_compressor(name, archive);
            if (!run) return fail(run.error());
            if (*run == Compressed::done) {
                compressed = true;
                break;
            }
        }
        if (!compressed) {
            if (auto built_in = gzip_images_archive(dir); !built_in) return fail(built_in.error());
        }
    }

    if (auto sums = refresh_sha256sums(dir); !sums) return fail(sums.error());

    std::string tool;
    for (std::string_view candidate : kIsoTools) {
        if (iso_tool_runs(std::string(candidate))) {
            tool = candidate;
            break;
        }
    }
    if (tool.empty()) return fail("No ISO creation tool found (install xorriso, genisoimage, or mkisofs)");

    bool large_files = false;
    if (auto scanned = scan_bundle_tree(dir, large_files); !scanned) return fail(scanned.error());

    std::vector<std::string> argv{tool};
    for (auto& arg : iso_tool_arguments(tool, large_files, label, output_path, source_dir)) argv.push_back(std::move(arg));
    // The tool's messages go to our standard error: our standard output may carry a
    // result document.
    auto run = common::run_process(ProcessOptions{.argv = std::move(argv),
                                                  .stdin_mode = StdinMode::inherit,
                                                  .stdout_mode = OutputMode::to_stderr,
                                                  .stderr_mode = OutputMode::inherit});
    if (!run) return fail(fmt::format("Failed to execute {}: {}", tool, run.error()));
    if (!run->status.success()) return fail(fmt::format("ISO compilation failed with status: {}", run->status.text()));
    return fmt::format("ISO compiled successfully at {} using {} with volume label {}", output_path, tool, label);
}

}  // namespace baydock::bundle
