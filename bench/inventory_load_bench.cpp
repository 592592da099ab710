// Loading an appliance inventory beside python3's json module, in one run: a dense
// inventory (many images with short texts, written without white space, up to the
// reader's 16 MiB limit) is loaded by our read_inventory and by `python3 -c
// "json.load(...)"`, each in a process of its own. Prints both peak memories (max RSS,
// and above the process's own start-up), the ratio, and ours as a multiple of the
// text's size (bar: at most 8x).
//
// BAYDOCK_BENCH_INVENTORY_MIB: inventory sizes in MiB, comma-separated (default "1",
// small for CI; "16" is the size of the bar).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bundle/inventory.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;

using baydock::test::MeasuredRun;
using baydock::test::run_measured;

// Images as dense as an inventory gets: short names, two repository digests and a short
// id each. Returns the number of images; the text stays within `limit` bytes.
size_t write_inventory(const fs::path& path, size_t limit) {
    std::string text =
        R"({"schema_version":1,"kind":"ov-offline-inventory","generated_at":"2026-01-01T00:00:00Z",)"
        R"("version":"1.0.0","compose_profiles":["analytics","storage"],"effective_profiles":[],)"
        R"("preferences":{"storage":true},"images":[)";
    const std::string end = "]}";
    size_t count = 0;
    for (;; ++count) {
        std::string image = fmt::format(
            R"({}{{"ref":"team/i{}:1","repo_digests":["team/i{}@sha256:{:012x}","mirror/i{}@sha256:{:012x}"],)"
            R"("id":"sha256:{:012x}"}})",
            count ? "," : "", count, count, count * 7919, count, count * 104729, count * 31);
        if (text.size() + image.size() + end.size() > limit) break;
        text += image;
    }
    text += end;
    baydock::test::write_text(path, text);
    return count;
}

int load_child(const char* path, const char* expected) {
    auto inventory = baydock::bundle::read_inventory(path);
    if (!inventory) {
        std::fprintf(stderr, "load failed: %s\n", inventory.error().c_str());
        return 1;
    }
    if (inventory->images.size() != std::stoull(expected)) {
        std::fprintf(stderr, "loaded %zu images, expected %s\n", inventory->images.size(), expected);
        return 1;
    }
    return 0;
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

int bench() {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string python_load =
        "import json, sys\nwith open(sys.argv[1], encoding='utf-8') as f: doc = json.load(f)\n"
        "sys.exit(0 if len(doc['images']) == int(sys.argv[2]) else 1)\n";
    bool all_ok = true;

    // What each process holds before it reads anything, so the figures show the load.
    const std::string python3 = baydock::test::python_program();
    MeasuredRun our_start = run_measured({self, "--start-only"});
    MeasuredRun python_start = run_measured({python3, "-c", "import json, sys"});
    if (!our_start.ok || !python_start.ok) {
        std::fprintf(stderr, "cannot start the bench processes\n");
        return 1;
    }

    std::printf("%10s %9s %16s %16s %8s %10s\n", "inventory", "images", "python3 peak", "ours peak", "ratio",
                "ours/text");
    for (uint64_t size : baydock::test::numbers_from_env("BAYDOCK_BENCH_INVENTORY_MIB", "1")) {
        baydock::test::TempDir work("bd-bench");
        const fs::path path = work / "inventory.json";
        const size_t limit = std::min<size_t>(size << 20, baydock::bundle::kMaxInventoryBytes);
        const std::string count = std::to_string(write_inventory(path, limit));
        const auto text_bytes = static_cast<double>(fs::file_size(path));

        MeasuredRun ours = run_measured({self, "--load", path.string(), count});
        MeasuredRun python = run_measured({python3, "-c", python_load, path.string(), count});
        if (!ours.ok || !python.ok) {
            std::fprintf(stderr, "a load failed (ours %s, python3 %s)\n", ours.ok ? "ok" : "failed",
                         python.ok ? "ok" : "failed");
            all_ok = false;
            continue;
        }
        const long our_load = std::max(0L, ours.max_rss_kib - our_start.max_rss_kib);
        const long python_load_kib = std::max(0L, python.max_rss_kib - python_start.max_rss_kib);
        const double multiple = static_cast<double>(our_load) * 1024.0 / text_bytes;
        std::printf("%6.1f MiB %9s %7.1f (+%5.1f) %7.1f (+%5.1f) %7.2fx %9.1fx%s\n", text_bytes / 1048576.0,
                    count.c_str(), mib(python.max_rss_kib), mib(python_load_kib), mib(ours.max_rss_kib),
                    mib(our_load), python_load_kib ? static_cast<double>(our_load) / static_cast<double>(python_load_kib) : 0.0, multiple,
                    multiple > 8 ? "  (over 8x the text)" : "");
        std::fflush(stdout);
    }
    std::printf("peak: max RSS in MiB, in brackets above the process's start-up; ratio and ours/text use the "
                "brackets\n");
    return all_ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--start-only") return 0;
    if (argc == 4 && std::string(argv[1]) == "--load") return load_child(argv[2], argv[3]);
    try {
        return bench();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench failed: %s\n", e.what());
        return 1;
    }
}
