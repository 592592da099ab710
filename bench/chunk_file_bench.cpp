// Times chunk_file beside the standard tools doing the same job (`split -b` followed by
// `sha256sum` of the file and every part) and beside `openssl dgst -sha256` of the file
// alone, the floor of one pass; and measures chunk_file's peak memory at two sizes.
//
// BAYDOCK_BENCH_CHUNK_MIB sets the file size in MiB (default 64, quick enough for CI); the
// parts are an eighth of it and memory is measured at a quarter of it and at all of it.
// BAYDOCK_BENCH_CHUNK_MIB=2048 is the real case: 2 GiB in 256 MiB parts, memory at 512 MiB
// and 2 GiB. BAYDOCK_BENCH_RUNS (default 3) sets how many rounds of the three contenders run;
// each one's best time counts. Files go under BAYDOCK_BENCH_DIR (default /tmp).
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "common/fs.hpp"
#include "common/process.hpp"
#include "main/commands/chunk_file.hpp"

namespace {

namespace fs = std::filesystem;
using namespace baydock;
using bench::run_tool;

constexpr uint64_t mib = 1024 * 1024;

uint64_t env_number(const char* name, uint64_t fallback) {
    const char* value = std::getenv(name);
    if (!value || !*value) return fallback;
    char* end = nullptr;
    unsigned long long n = std::strtoull(value, &end, 10);
    if (*end != '\0' || n == 0) {
        fmt::print(stderr, "{} must be a positive whole number, not \"{}\"\n", name, value);
        std::exit(2);
    }
    return n;
}

// The bench's folder, removed on every way out: it holds gigabytes.
fs::path work_dir;

using bench::die;

// Incompressible bytes, made fast enough that writing the file is the slow part.
void make_file(const fs::path& path, uint64_t size) {
    auto file = common::OutputFile::create(path);
    if (!file) die(fmt::format("cannot create {}: {}", path.string(), file.error()));
    std::vector<uint64_t> block(mib / sizeof(uint64_t));
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (uint64_t done = 0; done < size;) {
        for (auto& word : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            word = x;
        }
        size_t take = static_cast<size_t>(std::min<uint64_t>(mib, size - done));
        if (auto w = file->write_all({reinterpret_cast<const char*>(block.data()), take}); !w) die(w.error());
        done += take;
    }
    if (auto c = file->close(); !c) die(c.error());
}


void clear_dir(const fs::path& dir) {
    if (auto r = common::remove_tree(dir); !r) die(r.error());
}

// Wall time of one try in seconds; `cleanup` runs after it, outside the timing.
double timed(const std::function<void()>& work, const std::function<void()>& cleanup) {
    auto start = std::chrono::steady_clock::now();
    work();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cleanup();
    return secs;
}

// Peak resident memory of a child process that runs one chunk_file, in MiB.
double chunk_peak_mib(const fs::path& file, uint64_t part_bytes, const fs::path& out) {
    pid_t pid = ::fork();
    if (pid < 0) die("fork failed");
    if (pid == 0) {
        auto parts = commands::chunk_file(file.string(), part_bytes, out.string());
        ::_exit(parts ? 0 : 1);
    }
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid) die("wait4 failed");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(fmt::format("chunk_file failed on {}", file.string()));
    clear_dir(out);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

}  // namespace

int main() {
    bench::on_exit_cleanup([] {
        if (!work_dir.empty()) (void)common::remove_tree(work_dir);
    });
    const uint64_t size = env_number("BAYDOCK_BENCH_CHUNK_MIB", 64) * mib;
    const uint64_t part_bytes = std::max<uint64_t>(size / 8, 1);
    const uint64_t small_size = std::max<uint64_t>(size / 4, 1);
    const uint64_t runs = env_number("BAYDOCK_BENCH_RUNS", 3);
    const char* base = std::getenv("BAYDOCK_BENCH_DIR");

    std::string pattern = (fs::path(base && *base ? base : "/tmp") / "chunk-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) die(fmt::format("cannot make a folder from {}", pattern));
    work_dir = pattern;
    const fs::path work = work_dir;
    const fs::path file = work / "disk.iso";
    const fs::path small_file = work / "small.iso";
    const fs::path ours = work / "ours";
    const fs::path theirs = work / "theirs";

    fmt::print("chunk_file: {} MiB into {:.1f} MiB parts, best of {}\n", size / mib,
               static_cast<double>(part_bytes) / mib, runs);
    make_file(file, size);
    make_file(small_file, small_size);
    // Everyone reads from the page cache, not from the disk.
    run_tool({"cat", file.string(), small_file.string()});

    auto ours_once = [&] {
        return timed(
            [&] {
                auto parts = commands::chunk_file(file.string(), part_bytes, ours.string());
                if (!parts) die(parts.error());
            },
            [&] { clear_dir(ours); });
    };
    auto tools_once = [&] {
        return timed(
            [&] {
                if (auto made = common::create_directories(theirs); !made) die(made.error());
                run_tool({"split", "-b", fmt::format("{}", part_bytes), file.string(),
                          (theirs / "disk.iso.part-").string()});
                std::vector<std::string> argv = {"sha256sum", file.string()};
                std::vector<std::string> parts;
                for (const auto& entry : fs::directory_iterator(theirs)) parts.push_back(entry.path().string());
                std::sort(parts.begin(), parts.end());
                argv.insert(argv.end(), parts.begin(), parts.end());
                run_tool(argv);
            },
            [&] { clear_dir(theirs); });
    };
    auto openssl_once = [&] { return timed([&] { run_tool({"openssl", "dgst", "-sha256", file.string()}); }, [] {}); };

    // Rounds of all three, so that a busy moment of the machine weighs on each alike.
    double chunk_secs = 1e300, tools_secs = 1e300, openssl_secs = 1e300;
    for (uint64_t round = 0; round < runs; ++round) {
        chunk_secs = std::min(chunk_secs, ours_once());
        tools_secs = std::min(tools_secs, tools_once());
        openssl_secs = std::min(openssl_secs, openssl_once());
    }

    double small_peak = chunk_peak_mib(small_file, part_bytes, ours);
    double large_peak = chunk_peak_mib(file, part_bytes, ours);
    clear_dir(work);

    double speedup = tools_secs / chunk_secs;
    double floor_ratio = chunk_secs / openssl_secs;
    double peak = std::max(small_peak, large_peak);
    auto row = [](const std::string& label) { return fmt::format("  {:<28}", label); };
    fmt::print("{}{:8.3f} s\n", row("chunk_file"), chunk_secs);
    fmt::print("{}{:8.3f} s    chunk_file is {:.2f}x faster (target at least 3x: {})\n", row("split + sha256sum"),
               tools_secs, speedup, verdict(speedup >= 3.0));
    fmt::print("{}{:8.3f} s    chunk_file takes {:.2f}x as long (target within 1.3x: {})\n",
               row("openssl dgst -sha256"), openssl_secs, floor_ratio, verdict(floor_ratio <= 1.3));
    fmt::print("{}{:8.1f} MiB\n", row(fmt::format("peak memory at {} MiB", small_size / mib)), small_peak);
    fmt::print("{}{:8.1f} MiB  (target under 32 MiB and constant: {})\n",
               row(fmt::format("peak memory at {} MiB", size / mib)), large_peak,
               verdict(peak < 32.0 && large_peak <= small_peak + 1.0));
    return 0;
}
