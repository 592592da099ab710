// Release download and unpacking against the standard tools, in one run: our
// download_release_bundle beside `curl -o` then `tar -xzf` of the same archive from the
// same loopback release server. Prints both times, the ratio (target at most 1.2) and
// our peak memory (max RSS, target under 64 MiB whatever the archive's size).
//
// BAYDOCK_BENCH_MIB: archive sizes in MiB, comma-separated (default "8", small for CI;
// "256,1024" shows that our memory does not grow with the size).
// BAYDOCK_BENCH_RUNS: timed runs per tool and size, the best one counts (default 1).
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/sha256.hpp"
#include "pipeline/release_download.hpp"
#include "support/release_server.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using baydock::test::TempDir;

using Run = baydock::test::MeasuredRun;
using baydock::test::run_measured;

// The child side: one download, as a program of its own so its peak memory is its own.
int download_child(const char* staging) {
    // Runs in a process of its own, started by bench with --download-into; the release name
    // "bench" matches the releases/bench/ folder that bench puts the archive in on the server.
    auto result = baydock::pipeline::download_release_bundle("bench", staging, std::nullopt, nullptr);
    if (!result) {
        std::fprintf(stderr, "download failed: %s\n", result.error().c_str());
        return 1;
    }
    return 0;
}

// Bytes gzip cannot shrink, like the image archives a release carries.
void write_noise(const fs::path& path, uint64_t size) {
    auto file = baydock::common::OutputFile::create(path);
    if (!file) throw std::runtime_error(file.error());
    // 1 << 17 words of 8 bytes each make a 1 MiB block, refilled for every step of the loop.
    std::vector<uint64_t> block(1 << 17);
    // The fixed seed makes the same size give the same bytes on every run.
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (uint64_t left = size; left;) {
        for (auto& w : block) {
            // One xorshift step per word, so the data stays incompressible but costs almost
            // nothing to make.
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            w = x;
        }
        // Every step writes a full 1 MiB block, except a shorter last one when the size is not a
        // whole number of MiB.
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size() * 8));
        if (!file->write_all(std::string_view(reinterpret_cast<const char*>(block.data()), n)))
            throw std::runtime_error("cannot write the bench data");
        left -= n;
    }
    if (!file->close()) throw std::runtime_error("cannot write the bench data");
}

// A failed hash returns its error text instead of throwing, so a missing images.bin shows up as a
// digest mismatch later and does not end the bench.
std::string digest(const fs::path& path) {
    auto d = baydock::common::sha256_of_file(path);
    return d ? *d : "unreadable: " + d.error();
}

int bench() {
    // With no proxy variables set, curl and the download child both reach the loopback server
    // directly.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        ::unsetenv(name);
    const char* runs_text = std::getenv("BAYDOCK_BENCH_RUNS");
    // Unset, empty, zero or unparsable values all give one run.
    int runs = runs_text && *runs_text ? std::max(1, std::atoi(runs_text)) : 1;
    // This program's own path, started again later as the download child.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // pigz is only used to build the archive faster; both sides then unpack the same .tar.gz.
    const std::string gzip = baydock::test::find_program("pigz").empty() ? "gzip" : "pigz";
    bool all_ok = true;

    std::printf("%10s %12s %12s %8s %14s\n", "archive", "curl+tar s", "ours s", "ratio", "our max RSS");
    for (uint64_t mib : baydock::test::numbers_from_env("BAYDOCK_BENCH_MIB", "8")) {
        TempDir work("bd-bench");
        fs::path source = work / "source";
        fs::create_directories(source / "config");
        baydock::test::write_text(source / "docker-compose.yml", "services:\n  app:\n    image: orvane/app:1\n");
        baydock::test::write_text(source / "image-digests.tsv", "orvane/app:1\tsha256:00\n");
        baydock::test::write_text(source / "config" / "app.env", "A=1\n");
        // The size is given in MiB and shifted into bytes: 8 becomes 8388608.
        write_noise(source / "images.bin", mib << 20);

        baydock::test::ReleaseServer server;
        fs::path archive = server.root() / "releases/bench/orvane-bundle-bench.tar.gz";
        fs::create_directories(archive.parent_path());
        Run packed = run_measured({"tar", "-C", source.string(), "-I", gzip, "-cf", archive.string(), "."});
        // Once archived, the source is removed, so only the archive on the server and the two
        // unpacked copies take disk space.
        fs::remove_all(source);
        if (!packed.ok) {
            std::fprintf(stderr, "cannot build the bench archive\n");
            return 1;
        }
        ::setenv("OV_RELEASE_BASE_URL", server.base_url().c_str(), 1);
        const std::string url = server.url("/releases/bench/orvane-bundle-bench.tar.gz");

        // Starting at 1e300 means the first run always replaces the best time.
        Run best_theirs{1e300}, best_ours{1e300};
        long our_rss = 0;
        std::string their_digest, our_digest;
        for (int i = 0; i < runs; ++i) {
            fs::path theirs = work / "theirs";
            fs::remove_all(theirs);
            fs::create_directories(theirs / "x");
            ::sync();
            // The curl+tar time is the download time plus the unpack time; -f makes curl fail on
            // an HTTP error.
            Run fetched = run_measured({"curl", "-sS", "-f", "-o", (theirs / "a.tar.gz").string(), url});
            Run unpacked = run_measured({"tar", "-xzf", (theirs / "a.tar.gz").string(), "-C", (theirs / "x").string()});
            if (!fetched.ok || !unpacked.ok) all_ok = false;
            if (fetched.seconds + unpacked.seconds < best_theirs.seconds)
                best_theirs.seconds = fetched.seconds + unpacked.seconds;
            // Only the first run's data is hashed, so later runs time the tools without the cost
            // of hashing.
            if (i == 0) their_digest = digest(theirs / "x" / "images.bin");
            fs::remove_all(theirs);

            fs::path ours = work / "ours";
            fs::remove_all(ours);
            ::sync();
            // Goes through main into download_child, so max_rss_kib is the download's peak memory
            // alone.
            Run downloaded = run_measured({self, "--download-into", ours.string()});
            if (!downloaded.ok) all_ok = false;
            best_ours.seconds = std::min(best_ours.seconds, downloaded.seconds);
            // The time keeps the best run, but the memory keeps the largest peak of all runs.
            our_rss = std::max(our_rss, downloaded.max_rss_kib);
            if (i == 0) our_digest = digest(ours / "images.bin");
            fs::remove_all(ours);
        }
        if (their_digest != our_digest) {
            std::fprintf(stderr, "the unpacked data differ: %s vs %s\n", their_digest.c_str(), our_digest.c_str());
            all_ok = false;
        }
        // Above 1 means ours is slower: 1.5 s against 1.25 s gives 1.20x, which is not flagged
        // because the check is strictly greater than 1.2.
        double ratio = best_ours.seconds / best_theirs.seconds;
        // Converts KiB to MiB: 65536 KiB gives 64.0 MiB, which is flagged because that check is 64
        // or more.
        double rss_mib = static_cast<double>(our_rss) / 1024.0;
        std::printf("%6llu MiB %12.3f %12.3f %7.2fx %10.1f MiB%s%s\n", static_cast<unsigned long long>(mib),
                    best_theirs.seconds, best_ours.seconds, ratio, rss_mib, ratio > 1.2 ? "  (time over 1.2x)" : "",
                    rss_mib >= 64 ? "  (memory over 64 MiB)" : "");
        std::fflush(stdout);
    }
    // Only failed runs or differing data change the exit status; times or memory over target are
    // printed but still exit with 0.
    return all_ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // The child mode is checked before the try block, so a download failure is reported only by
    // download_child's own exit status.
    if (argc == 3 && std::string(argv[1]) == "--download-into") return download_child(argv[2]);
    try {
        return bench();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench failed: %s\n", e.what());
        return 1;
    }
}
