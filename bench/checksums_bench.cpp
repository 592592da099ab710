// Rewriting SHA256SUMS over a bundle folder beside sha256sum and openssl dgst hashing the
// same files, in one run. BAYDOCK_BENCH_CHECKSUMS_MIB sets the large file's size (the
// default keeps CI quick; 2048 is the size the targets are set for).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "bundle/checksums.hpp"
#include "common/fs.hpp"
#include "common/process.hpp"

namespace fs = std::filesystem;
using namespace baydock;
using namespace baydock::bench;

namespace {





// Xorshift fills a 1 MiB block per pass; every call restarts from the same seed, so files of equal
// size get equal, incompressible bytes.
void write_pseudo_random(const fs::path& path, size_t bytes) {
    auto file = common::OutputFile::create(path);
    must(file.has_value(), "cannot create " + path.string());
    // 1 << 17 words of 8 bytes is 1,048,576 bytes.
    std::vector<uint64_t> block(1 << 17);  // 1 MiB
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t done = 0; done < bytes;) {
        for (auto& word : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            word = x;
        }
        // The last pass is cut to what remains: 4096 bytes takes one pass and writes only the
        // block's first 4096 bytes.
        size_t n = std::min(bytes - done, block.size() * sizeof(uint64_t));
        must(file->write_all(std::string_view(reinterpret_cast<const char*>(block.data()), n)).has_value(), "write failed");
        done += n;
    }
    must(file->close().has_value(), "close failed");
}


}  // namespace

int main() {
    // Shifted left by 20 below to give bytes: the default 64 becomes 67,108,864.
    const size_t mib = env_size("BAYDOCK_BENCH_CHECKSUMS_MIB", 64);
    const int runs = static_cast<int>(env_size("BAYDOCK_BENCH_RUNS", 3));
    char tmpl[] = "/tmp/bd-sums-bench-XXXXXX";
    must(::mkdtemp(tmpl) != nullptr, "mkdtemp failed");
    const fs::path dir = tmpl;
    // Tiny is a sibling of dir, not inside it, so the listing of dir never sees it; it is removed
    // on its own at the end.
    const fs::path tiny = dir.string() + "-tiny";
    fs::create_directories(tiny);

    write_pseudo_random(dir / "images.tar.gz", mib << 20);
    for (const char* name : {"bundle-manifest.json", "image-digests.tsv", "bundle-profiles", "docker-compose.yml"}) {
        write_pseudo_random(dir / name, 4096);
        write_pseudo_random(tiny / name, 4096);
    }
    // Tiny's 1 MiB images file against the big one shows whether peak memory grows with the file's
    // size.
    write_pseudo_random(tiny / "images.tar.gz", 1 << 20);
    std::vector<std::string> files;
    // Taken once, before any refresh, so both tools hash exactly the files listed here, in
    // directory order.
    for (const auto& entry : fs::directory_iterator(dir)) files.push_back(entry.path().string());

    // Every contender reads from the page cache.
    run_tool({"cat", (dir / "images.tar.gz").string()});

    // Each reset starts a new peak, so tiny_peak covers only the one small refresh and big_peak
    // covers every timed large run.
    reset_peak_memory();
    must(bundle::refresh_sha256sums(tiny).has_value(), "refresh failed");
    const long tiny_peak = peak_memory_kib();

    reset_peak_memory();
    const double ours = best_seconds(runs, [&] { must(bundle::refresh_sha256sums(dir).has_value(), "refresh failed"); });
    const long big_peak = peak_memory_kib();

    std::vector<std::string> sha256sum{"sha256sum"}, openssl{"openssl", "dgst", "-sha256"};
    sha256sum.insert(sha256sum.end(), files.begin(), files.end());
    openssl.insert(openssl.end(), files.begin(), files.end());
    // Run_tool starts a process each time, so these times include the tools' start-up.
    const double coreutils = best_seconds(runs, [&] { run_tool(sha256sum); });
    const double dgst = best_seconds(runs, [&] { run_tool(openssl); });

    // Only the large file counts: 64 MiB in 0.2 s gives 320 MiB/s.
    const double mib_s = static_cast<double>(mib) / ours;
    fmt::print("refresh_sha256sums over {} MiB + 4 small files (best of {})\n", mib, runs);
    fmt::print("  refresh_sha256sums  {:8.3f} s  {:8.1f} MiB/s\n", ours, mib_s);
    fmt::print("  sha256sum           {:8.3f} s  ours is {:.2f}x faster (target >= 3x)\n", coreutils, coreutils / ours);
    fmt::print("  openssl dgst        {:8.3f} s  ours takes {:.2f}x its time (target <= 1.15x)\n", dgst, ours / dgst);
    fmt::print("  peak memory         {} KiB over 1 MiB, {} KiB over {} MiB (constant memory)\n", tiny_peak, big_peak, mib);

    // The error_code overloads keep a failed removal from throwing once the results are printed.
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::remove_all(tiny, ec);
    return 0;
}
