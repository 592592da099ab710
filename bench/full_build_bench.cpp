// The whole full ISO build against the same work done by hand with the standard tools, in
// one run: `ov-baydock-cli build --full --format iso` beside a shell pipeline of curl, tar,
// docker pull and inspect one image at a time, docker save, tar -tf, pigz, sha256sum and
// xorriso. Both sides run against the rig's real engine and loopback registry and the
// loopback release server, with every image removed from the engine before each side.
// Prints each pair, the median ratio (target at most 0.90) and our peak memory (the CLI
// process itself, target under 64 MiB whatever the images' size).
//
// BAYDOCK_BENCH_IMAGE_MIB: size of each of the four images in MiB (default 2, small for
// CI; 64 is the size the target is set for).
// BAYDOCK_BENCH_PAIRS: how many pairs to run (default 3).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "support/docker_rig.hpp"
#include "support/release_server.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using baydock::test::TempDir;

constexpr const char* kVersion = "9.1.0";
constexpr const char* kServices[] = {"core", "worker", "analytics", "seaweedfs"};

struct Run {
    double seconds = 0;
    long peak_rss_kib = 0;  // the process itself, not its children
    bool ok = false;
};


// Runs a program to the end with `env` added to ours, sampling its own peak memory while
// it runs (wait4's figure would count the largest of its children too).
Run run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, const fs::path& log) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
        std::string item(*e);
        auto eq = item.find('=');
        if (eq != std::string::npos) merged[item.substr(0, eq)] = item.substr(eq + 1);
    }
    for (const auto& [k, v] : env) merged[k] = v;
    std::vector<std::string> env_items;
    for (const auto& [k, v] : merged) env_items.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& item : env_items) envp.push_back(item.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);

    auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return {};
    Run r;
    int status = 0;
    for (;;) {
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) return {};
        r.peak_rss_kib = std::max(r.peak_rss_kib, baydock::bench::peak_memory_kib(pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

// Bytes gzip cannot shrink, different for every image.
std::string noise(size_t size, uint64_t seed) {
    std::string bytes(size, '\0');
    uint64_t x = 0x9e3779b97f4a7c15ull ^ (seed * 0xff51afd7ed558ccdull);
    for (size_t i = 0; i + 8 <= size; i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(bytes.data() + i, &x, 8);
    }
    return bytes;
}

// The same steps as our build, by hand: every line is one standard tool.
std::string hand_script(const std::string& url, const std::vector<std::string>& refs) {
    std::string pulls;
    for (const auto& ref : refs)
        pulls += fmt::format("docker pull -q '{0}' >/dev/null\ndocker inspect --format '{{{{json .RepoDigests}}}}' '{0}' >/dev/null\n", ref);
    std::string saved;
    for (const auto& ref : refs) saved += " '" + ref + "'";
    return fmt::format(
        "set -eu\n"
        "out=$1\n"
        "mkdir -p \"$out/layout\"\n"
        "curl -fsS -o \"$out/bundle.tar.gz\" '{0}'\n"
        "tar -xzf \"$out/bundle.tar.gz\" -C \"$out/layout\"\n"
        "rm \"$out/bundle.tar.gz\"\n"
        "{1}"
        "docker save -o \"$out/layout/images.tar\"{2}\n"
        "tar -tf \"$out/layout/images.tar\" >/dev/null\n"
        "printf '{{\"schema_version\": 1}}\\n' > \"$out/layout/bundle-manifest.json\"\n"
        "pigz -f \"$out/layout/images.tar\"\n"
        "(cd \"$out/layout\" && sha256sum bundle-manifest.json docker-compose.yml image-digests.tsv images.tar.gz > SHA256SUMS)\n"
        "xorriso -as mkisofs -iso-level 3 -r -J -joliet-long -V OV_OFFLINE_{3} -o \"$out/by-hand.iso\" \"$out/layout\" 2>/dev/null\n"
        "sha256sum \"$out/by-hand.iso\" \"$out\"/layout/* >/dev/null\n",
        url, pulls, saved, "9_1_0");
}

int env_int(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::max(1, std::atoi(text)) : fallback;
}

int bench() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        ::unsetenv(name);
    const int image_mib = env_int("BAYDOCK_BENCH_IMAGE_MIB", 2);
    const int pairs = env_int("BAYDOCK_BENCH_PAIRS", 3);
    const fs::path cli = fs::path(BAYDOCK_BINARY_DIR) / "ov-baydock-cli";

    auto& rig = baydock::test::DockerRig::shared();
    baydock::test::ReleaseServer server;
    TempDir work("bd-fbb");

    std::vector<baydock::test::SeededImage> images;
    std::string compose = "services:\n";
    std::string digests;
    uint64_t seed = 1;
    for (const char* name : kServices) {
        images.push_back(rig.seed_image(rig.unique_repository(name), "1.0",
                                        noise(static_cast<size_t>(image_mib) << 20, seed++)));
        compose += fmt::format("  {}:\n    image: {}\n", name, images.back().ref);
        digests += fmt::format("{}\t{}\n", images.back().ref, images.back().digest);
    }
    {
        TempDir source("bd-fbr");
        baydock::test::write_text(source / "docker-compose.yml", compose);
        baydock::test::write_text(source / "image-digests.tsv", digests);
        Run tar = run({"tar", "-C", source.path().string(), "-czf", (source / "a.tar.gz").string(), "docker-compose.yml",
                       "image-digests.tsv"},
                      {}, work / "setup.log");
        if (!tar.ok) throw std::runtime_error("tar could not make the release archive");
        server.put(fmt::format("/releases/{0}/orvane-bundle-{0}.tar.gz", kVersion),
                   baydock::test::read_text(source / "a.tar.gz"));
    }
    std::vector<std::string> refs;
    for (const auto& image : images) refs.push_back(image.ref);
    baydock::test::write_text(work / "by-hand.sh",
                              hand_script(server.url(fmt::format("/releases/{0}/orvane-bundle-{0}.tar.gz", kVersion)), refs));

    auto env = rig.environment();
    env["OV_RELEASE_BASE_URL"] = server.base_url();
    auto forget_images = [&] {
        for (const auto& ref : refs) rig.remove_local(ref);
    };

    std::printf("four images of %d MiB, %d pairs\n", image_mib, pairs);
    std::printf("%5s %12s %12s %8s %14s\n", "pair", "by hand s", "ours s", "ratio", "our peak RSS");
    std::vector<double> ratios;
    long peak = 0;
    bool all_ok = true;
    for (int i = 0; i < pairs; ++i) {
        fs::path theirs = work / "theirs";
        fs::path ours = work / "ours";
        fs::remove_all(theirs);
        fs::remove_all(ours);

        forget_images();
        ::sync();
        Run hand = run({"sh", (work / "by-hand.sh").string(), theirs.string()}, env, work / "by-hand.log");
        fs::remove_all(theirs);

        forget_images();
        ::sync();
        Run built = run({cli.string(), "build", "--full", "--version", kVersion, "--out", ours.string(), "--format", "iso"},
                        env, work / "ours.log");
        fs::remove_all(ours);

        if (!hand.ok || !built.ok) {
            std::fprintf(stderr, "pair %d failed (by hand %s, ours %s); logs:\n%s\n%s\n", i + 1, hand.ok ? "ok" : "failed",
                         built.ok ? "ok" : "failed", baydock::test::read_text(work / "by-hand.log").c_str(),
                         baydock::test::read_text(work / "ours.log").c_str());
            all_ok = false;
            continue;
        }
        double ratio = built.seconds / hand.seconds;
        ratios.push_back(ratio);
        peak = std::max(peak, built.peak_rss_kib);
        std::printf("%5d %12.3f %12.3f %7.3fx %10.1f MiB\n", i + 1, hand.seconds, built.seconds, ratio,
                    static_cast<double>(built.peak_rss_kib) / 1024.0);
        std::fflush(stdout);
    }
    if (ratios.empty()) return 1;
    std::sort(ratios.begin(), ratios.end());
    const double median = ratios[ratios.size() / 2];
    const double peak_mib = static_cast<double>(peak) / 1024.0;
    std::printf("median ratio %.3fx (target 0.90x or less)%s; our peak RSS %.1f MiB (target under 64 MiB)%s\n", median,
                median > 0.90 ? "  over target" : "", peak_mib, peak_mib >= 64 ? "  over target" : "");
    return all_ok ? 0 : 1;
}

}  // namespace

int main() {
    try {
        return bench();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench failed: %s\n", e.what());
        return 1;
    }
}
