// verify_images_tar beside `tar -tf` on the same generated images.tar, in one run: both
// times, their ratio and our peak memory.
//
//   verify_images_tar_bench [BYTES]      (or BAYDOCK_BENCH_TAR_BYTES; default 64 MiB)
//
// Both sides are timed the same way, as whole process runs from fork to reaping: `tar
// -tf ARCHIVE`, and this program started again as a child that verifies ARCHIVE and
// exits. Each side also runs over a small archive holding only manifest.json, which shows
// what starting the process costs it; the ratio is of the whole runs, and the same ratio
// with each side's start-up taken off is printed beside it.
//
// The archive is laid out the way docker save writes one: per layer a folder with
// "layer.tar" (random data), "json" and "VERSION", one config per image, and
// "manifest.json" and "repositories" at the very end, so the whole archive must be
// walked before the names are known. Targets: at most 1.2x the time of `tar -tf`, peak
// memory under 32 MiB.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "images/image_packing.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t mib = 1024 * 1024;

// xoshiro256**: random layer bytes at memory speed, so generation stays short.
struct Random {
    uint64_t s[4] = {0x9e3779b97f4a7c15ull, 0xbf58476d1ce4e5b9ull, 0x94d049bb133111ebull, 0x2545f4914f6cdd1dull};
    static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    uint64_t next() {
        uint64_t result = rotl(s[1] * 5, 7) * 9;
        uint64_t t = s[1] << 17;
        s[2] ^= s[0];
        s[3] ^= s[1];
        s[1] ^= s[2];
        s[0] ^= s[3];
        s[2] ^= t;
        s[3] = rotl(s[3], 45);
        return result;
    }
    void fill(std::vector<uint64_t>& words) {
        for (auto& w : words) w = next();
    }
};

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "verify_images_tar_bench: %s\n", what.c_str());
    std::exit(2);
}

struct Writer {
    struct archive* a = archive_write_new();
    explicit Writer(const std::filesystem::path& path) {
        archive_write_set_format_pax_restricted(a);
        if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) die(archive_error_string(a));
    }
    ~Writer() {
        archive_write_close(a);
        archive_write_free(a);
    }
    void header(const std::string& name, uint64_t size) {
        struct archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        archive_entry_set_size(e, static_cast<la_int64_t>(size));
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        if (archive_write_header(a, e) != ARCHIVE_OK) die(archive_error_string(a));
        archive_entry_free(e);
    }
    void data(const void* bytes, size_t size) {
        if (archive_write_data(a, bytes, size) != static_cast<la_ssize_t>(size)) die(archive_error_string(a));
    }
    void file(const std::string& name, const std::string& content) {
        header(name, content.size());
        data(content.data(), content.size());
    }
};

// manifest.json's entries for `images` images, without layers yet; their names go to `names`.
nlohmann::json image_entries(int images, std::vector<std::string>& names) {
    nlohmann::json manifest = nlohmann::json::array();
    for (int i = 0; i < images; ++i) {
        names.push_back(fmt::format("registry.example:5000/team/service-{}:1.{}", i, i));
        manifest.push_back({{"Config", fmt::format("{:064x}.json", i)},
                            {"RepoTags", nlohmann::json::array({names.back()})},
                            {"Layers", nlohmann::json::array()}});
    }
    return manifest;
}

// Writes an archive of about `total` bytes for `images` images and returns their names.
std::vector<std::string> generate(const std::filesystem::path& path, uint64_t total, int images) {
    const uint64_t layer_size = std::clamp<uint64_t>(total / 24, 1 * mib, 256 * mib);
    const uint64_t layers = std::max<uint64_t>(1, total / layer_size);
    Writer w(path);
    Random random;
    std::vector<uint64_t> buffer(mib / 8);
    std::vector<std::string> names;
    nlohmann::json manifest = image_entries(images, names);
    for (uint64_t l = 0; l < layers; ++l) {
        const std::string folder = fmt::format("{:064x}", 0xabc000 + l);
        w.file(folder + "/VERSION", "1.0");
        w.file(folder + "/json", fmt::format(R"({{"id":"{}","created":"2024-01-01T00:00:00Z"}})", folder));
        w.header(folder + "/layer.tar", layer_size);
        for (uint64_t written = 0; written < layer_size;) {
            random.fill(buffer);
            const uint64_t n = std::min<uint64_t>(layer_size - written, mib);
            w.data(buffer.data(), n);
            written += n;
        }
        manifest[l % images]["Layers"].push_back(folder + "/layer.tar");
    }
    for (int i = 0; i < images; ++i)
        w.file(fmt::format("{:064x}.json", i), R"({"architecture":"amd64","os":"linux"})");
    w.file("manifest.json", manifest.dump());
    w.file("repositories", "{}");
    return names;
}

// Writes an archive holding only a manifest.json naming the images: what a process run
// costs before any layer is met.
std::vector<std::string> generate_small(const std::filesystem::path& path, int images) {
    Writer w(path);
    std::vector<std::string> names;
    nlohmann::json manifest = image_entries(images, names);
    w.file("manifest.json", manifest.dump());
    return names;
}

struct Run {
    double seconds;     // wall time from fork to reaping
    double peak_mib;    // the child's maximum resident set
    int exit_code;
};

// Runs argv as a child and waits for it, its standard output discarded.
Run run_child(const std::vector<std::string>& argv) {
    const auto start = Clock::now();
    pid_t pid = ::fork();
    if (pid < 0) die("fork failed");
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (::wait4(pid, &status, 0, &usage) != pid) die("wait4 failed");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return Run{seconds, static_cast<double>(usage.ru_maxrss) / 1024.0,
               WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
}

// The child side: one verify_images_tar call; exit status 0 when every image is named.
int verify_child(const char* path, int images) {
    std::vector<baydock::images::DigestEntry> entries;
    for (int i = 0; i < images; ++i)
        entries.push_back({fmt::format("registry.example:5000/team/service-{}:1.{}", i, i), std::nullopt});
    auto missing = baydock::images::verify_images_tar(path, entries);
    if (!missing) {
        std::fprintf(stderr, "verify_images_tar failed: %s\n", missing.error().c_str());
        return 1;
    }
    if (!missing->empty()) {
        std::fprintf(stderr, "verify_images_tar reports %zu missing images\n", missing->size());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    constexpr int images = 6;
    if (argc == 3 && std::string(argv[1]) == "--verify-child") return verify_child(argv[2], images);

    uint64_t total = 64 * mib;
    if (const char* env = std::getenv("BAYDOCK_BENCH_TAR_BYTES")) total = std::strtoull(env, nullptr, 10);
    if (argc > 1) total = std::strtoull(argv[1], nullptr, 10);
    if (total < mib) die("the archive size must be at least 1 MiB");

    char tmpl[] = "/tmp/bd-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) die("mkdtemp failed");
    const std::filesystem::path dir = tmpl;
    const std::filesystem::path archive = dir / "images.tar";

    const auto gen_start = Clock::now();
    generate(archive, total, images);
    const double gen_seconds = std::chrono::duration<double>(Clock::now() - gen_start).count();
    const uint64_t size = std::filesystem::file_size(archive);
    std::printf("archive: %.1f MiB generated in %.2f s (%s)\n", static_cast<double>(size) / mib, gen_seconds,
                archive.c_str());

    const std::filesystem::path small = dir / "small.tar";
    generate_small(small, images);

    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    struct Best {
        double ours = 1e9, theirs = 1e9;
    } big, floor;
    double peak = 0;
    // The four runs alternate, best of eleven each, so no side gets a warmer cache than
    // the other.
    for (int round = 0; round < 11; ++round) {
        for (auto [path, best] : {std::pair{&archive, &big}, std::pair{&small, &floor}}) {
            Run child = run_child({self, "--verify-child", path->string()});
            if (child.exit_code != 0) {
                std::filesystem::remove_all(dir);
                die("verify_images_tar did not verify the generated archive");
            }
            best->ours = std::min(best->ours, child.seconds);
            if (path == &archive) peak = std::max(peak, child.peak_mib);

            Run tar = run_child({"tar", "-tf", path->string()});
            if (tar.exit_code != 0) die(fmt::format("tar -tf exited with {}", tar.exit_code));
            best->theirs = std::min(best->theirs, tar.seconds);
        }
    }
    std::filesystem::remove_all(dir);

    const double ratio = big.ours / big.theirs;
    std::printf("verify_images_tar: %.4f s (a process that verifies the archive; %.4f s for one holding only "
                "manifest.json)\n",
                big.ours, floor.ours);
    std::printf("tar -tf:           %.4f s (the same for tar; %.4f s)\n", big.theirs, floor.theirs);
    std::printf("ratio:             %.2fx (target at most 1.2x) %s\n", ratio, ratio <= 1.2 ? "met" : "MISSED");
    // Beyond start-up both sides often take less than the timings' own noise; a ratio of
    // two such differences would mean nothing.
    const double work_ours = big.ours - floor.ours, work_theirs = big.theirs - floor.theirs;
    std::printf("beyond start-up:   %.4f s against %.4f s", work_ours, work_theirs);
    if (work_ours > 0.002 && work_theirs > 0.002) std::printf(", %.2fx", work_ours / work_theirs);
    std::printf("\n");
    std::printf("peak memory:       %.1f MiB (whole process; target under 32 MiB) %s\n", peak,
                peak < 32 ? "met" : "MISSED");
    return 0;
}
