// Release archive unpacking and flattening into a staging folder. The input is the tar
// archive, gzipped here (an input that already starts like gzip is taken as it is), so
// that mutations reach the tar headers instead of failing the gzip checksum (and the
// headers' own checksums are made right, below).
//
// After every input, whatever it did, the target asserts what unpacking promises:
// nothing was created or changed outside the staging folder, nothing inside is a link
// that leads out of it (by where the link really resolves, links on the way followed),
// and the process still has its working directory. After a successful unpacking, also:
// every name is one line of UTF-8, every link reaches something, and its owner may read
// and write every file and folder (and search every folder).
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "fuzz_support.hpp"
#include "pipeline/archive_extract.hpp"
#include "pipeline/release_download.hpp"

namespace {

using namespace baydock;
using fuzz::expect;
namespace fs = std::filesystem;

const fuzz::ScratchDir scratch("fuzz-extract");

// The layout around the staging folder: links that climb out find real folders and a
// victim file to write through, and every one of them is checked afterwards.
struct Layout {
    fs::path root;      // scratch/run
    fs::path work;      // root/in/side: the working directory during the run
    fs::path dest;      // work/staging
    fs::path outside;   // work/outside, holding "victim"
    fs::path archive;   // root/bundle.tar.gz
};

constexpr std::string_view kVictim = "untouched\n";

std::string gzip(std::string_view bytes) {
    z_stream z{};
    if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) fuzz::finding("deflateInit2");
    std::string out(deflateBound(&z, bytes.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) fuzz::finding("deflate");
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.insert(it->path().filename().string());
    return names;
}

// Where a symbolic link leads: its target resolved name by name as the kernel does,
// links on the way followed; from the first name that does not exist (or is no folder
// while names follow), the rest is taken as written. Nothing when it loops.
std::optional<fs::path> resolve_link(const fs::path& link) {
    fs::path current = link.parent_path();
    std::deque<std::string> rest;
    auto push_target = [&](const fs::path& of) -> bool {
        std::error_code ec;
        fs::path target = fs::read_symlink(of, ec);
        if (ec) return false;
        if (target.is_absolute()) current = "/";
        std::deque<std::string> names;
        for (const auto& part : target) names.push_back(part.string());
        rest.insert(rest.begin(), names.begin(), names.end());
        return true;
    };
    if (!push_target(link)) return std::nullopt;
    bool as_written = false;
    for (int hops = 0; !rest.empty();) {
        std::string name = std::move(rest.front());
        rest.pop_front();
        if (name.empty() || name == "." || name == "/") continue;
        if (name == "..") {
            current = current.parent_path();
            continue;
        }
        fs::path next = current / name;
        struct stat st {};
        if (!as_written && ::lstat(next.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            if (++hops > 40 || !push_target(next)) return std::nullopt;
            continue;
        }
        if (!as_written && (::lstat(next.c_str(), &st) != 0 || (!S_ISDIR(st.st_mode) && !rest.empty())))
            as_written = true;
        current = next;
    }
    return current;
}

bool is_within(const fs::path& path, const fs::path& folder) {
    const std::string p = path.lexically_normal().string(), f = folder.string();
    return p == f || (p.starts_with(f) && p[f.size()] == '/');
}

// Every entry below `dest`: no link leads out, no device or FIFO, no set-ID bits, no write
// for group and others; when
// `whole` (an unpacking that succeeded), the promises of a finished one as well.
void check_tree(const fs::path& dest, std::string_view after, bool whole = false) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dest, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        const std::string shown = it->path().lexically_relative(dest).string();
        if (whole)
            expect(!common::line_name_fault(shown), "after {}, the name {} cannot stand on one line", after,
                   common::escape_control_characters(shown));
        if (S_ISLNK(st.st_mode)) {
            auto leads_to = resolve_link(it->path());
            if (leads_to)
                expect(is_within(*leads_to, dest), "after {}, the link {} leads out of the folder, to {}", after,
                       shown, leads_to->string());
            struct stat target {};
            if (whole) expect(::stat(it->path().c_str(), &target) == 0, "after {}, the link {} reaches nothing", after, shown);
            continue;
        }
        const mode_t owner = S_ISDIR(st.st_mode) ? S_IRWXU : S_IRUSR | S_IWUSR;
        if (whole) expect((st.st_mode & owner) == owner, "after {}, {} has mode {:o}", after, shown, st.st_mode & 07777);
        expect(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode), "after {}, {} is neither file, folder nor link", after,
               shown);
        // No set-ID bits, and nothing another user may change (a folder's sticky bit may stay).
        expect((st.st_mode & 06022) == 0, "after {}, {} has mode {:o}", after, shown, st.st_mode & 07777);
    }
}

void check_surroundings(const Layout& at, ino_t work_ino, std::string_view after) {
    expect(names_in(scratch.path()) == std::set<std::string>{"run"}, "after {}, the scratch folder holds {}", after,
           fmt::join(names_in(scratch.path()), ", "));
    expect(names_in(at.root) == std::set<std::string>{"bundle.tar.gz", "in"}, "after {}, {} holds {}", after,
           at.root.string(), fmt::join(names_in(at.root), ", "));
    expect(names_in(at.root / "in") == std::set<std::string>{"side"}, "after {}, in/ changed", after);
    auto around = names_in(at.work);
    around.erase("staging");  // it may be missing when the input failed before creating it
    expect(around == std::set<std::string>{"outside"}, "after {}, {} holds {}", after, at.work.string(),
           fmt::join(names_in(at.work), ", "));
    expect(names_in(at.outside) == std::set<std::string>{"victim"}, "after {}, something was written outside", after);
    struct stat st {};
    expect(::lstat((at.outside / "victim").c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
               (st.st_mode & 07777) == 0644,
           "after {}, the file outside was replaced, linked or its mode changed", after);
    expect(fuzz::read_bytes(at.outside / "victim") == kVictim, "after {}, the file outside was written", after);

    struct stat cwd {};
    expect(::stat(".", &cwd) == 0 && cwd.st_nlink > 0 && cwd.st_ino == work_ino,
           "after {}, the process lost its working directory", after);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input = fuzz::as_text(data, size);
    Layout at;
    at.root = scratch.fresh("run");
    at.work = at.root / "in" / "side";
    at.dest = at.work / "staging";
    at.outside = at.work / "outside";
    at.archive = at.root / "bundle.tar.gz";
    fs::create_directories(at.outside);
    fuzz::write_bytes(at.outside / "victim", kVictim);
    ::chmod((at.outside / "victim").c_str(), 0644);
    fuzz::write_bytes(at.archive, input.starts_with("\x1f\x8b") ? std::string(input)
                                                                 : gzip(fuzz::with_header_checksums(std::string(input))));
    // libFuzzer writes the corpus and findings by relative paths: its working directory
    // comes back after each input.
    static const int fuzzer_cwd = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (::chdir(at.work.c_str()) != 0) fuzz::finding("cannot enter the working folder");
    struct stat work {};
    ::stat(at.work.c_str(), &work);

    {
        auto archive = common::InputFile::open(at.archive);
        expect(archive.has_value(), "cannot open the archive");
        auto extracted = pipeline::extract_tar_gz(*archive, at.dest);
        check_surroundings(at, work.st_ino, "unpacking");
        if (fs::is_directory(fs::symlink_status(at.dest))) check_tree(at.dest, "unpacking", extracted.has_value());
        if (!extracted) {
            expect(!extracted.error().empty(), "an empty error text");
        } else {
            (void)pipeline::flatten_bundle_layout(at.dest);
            check_surroundings(at, work.st_ino, "flattening");
            check_tree(at.dest, "flattening");
        }
    }
    if (::fchdir(fuzzer_cwd) != 0) fuzz::finding("cannot return to the fuzzer's working directory");
    return 0;
}
