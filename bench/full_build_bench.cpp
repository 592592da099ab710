// The whole full ISO build against the same work done by hand with the standard tools, in
// one run: `ov-baydock-cli build --full --format iso` beside two shell pipelines of curl,
// tar, docker pull and inspect, docker save, tar -tf, pigz, sha256sum and xorriso. One
// pulls the images one at a time; the other is the script a skilled operator writes,
// with three pulls at once (`xargs -P3`), and is the one to beat. All sides run against
// the rig's real engine and loopback registry and the loopback release server, with every
// image removed from the engine before each run. Our build also puts every file of the
// bundle, the ISO and the result on disk before it says it succeeded (the scripts sync
// nothing), so the ratio includes what that costs. A round runs every side once, in an
// order that turns from round to round; each round gives our time over each script's.
// Prints the rounds, the median of both ratios (target: at most 0.80 against the
// three-pull script) and our peak memory (the CLI process itself, target under 64 MiB
// whatever the images' size).
//
// BAYDOCK_BENCH_IMAGE_MIB: size of each of the four images in MiB (default 2, small for
// CI; 64 and 256 are the sizes the target is set for).
// BAYDOCK_BENCH_PAIRS: how many rounds to run (default 3).
// BAYDOCK_BENCH_STEPS=1: one more round afterwards, not counted, that shows where the
// time goes: the scripts' steps, and for our build its progress lines and every run of
// docker, pigz, gzip and xorriso (through logging wrappers on PATH), each as seconds from
// the start.
// BAYDOCK_BENCH_OTHER_CLI: other ov-baydock-cli programs (earlier builds of it, say),
// separated by ":", each run as one more side of every round, to compare builds under
// the same load.
#include <fcntl.h>
#include <poll.h>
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
#include <sstream>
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
constexpr double kTarget = 0.80;

double wall_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct Run {
    double seconds = 0;
    long peak_rss_kib = 0;  // the process itself, not its children
    bool ok = false;
    double started = 0;  // wall clock, for the step profile
    // Standard error's lines with their arrival (wall clock), when asked for.
    std::vector<std::pair<double, std::string>> lines;
};

// Runs a program to the end with `env` added to ours, sampling its own peak memory while
// it runs (wait4's figure would count the largest of its children too). Standard output
// and error go to `log`, or with `keep_lines` standard error's lines are kept with the
// time each arrived (and standard output goes to `log`).
Run run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, const fs::path& log,
        bool keep_lines = false) {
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

    int err_pipe[2] = {-1, -1};
    if (keep_lines && ::pipe2(err_pipe, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (keep_lines)
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    else
        posix_spawn_file_actions_adddup2(&actions, 1, 2);

    Run r;
    r.started = wall_now();
    auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (keep_lines) ::close(err_pipe[1]);
    if (spawned != 0) {
        if (keep_lines) ::close(err_pipe[0]);
        return {};
    }
    std::string pending;
    bool err_open = keep_lines;
    int status = 0;
    for (;;) {
        if (err_open) {
            // Reading the lines paces the loop; memory is sampled between them.
            struct pollfd p {err_pipe[0], POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
                char buffer[4096];
                ssize_t got = ::read(err_pipe[0], buffer, sizeof buffer);
                if (got <= 0) {
                    err_open = false;
                } else {
                    const double at = wall_now();
                    pending.append(buffer, static_cast<size_t>(got));
                    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
                        r.lines.emplace_back(at, pending.substr(0, nl));
                        pending.erase(0, nl + 1);
                    }
                }
            }
        }
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) return {};
        r.peak_rss_kib = std::max(r.peak_rss_kib, baydock::bench::peak_memory_kib(pid));
        if (!err_open) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (keep_lines) ::close(err_pipe[0]);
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

// The same steps as our build, by hand: every line is one standard tool. With
// `parallel` the pulls (each with its inspection) run three at once through xargs, as an
// operator who knows the daemon pulls images side by side writes it. With `marks` each
// step writes its start time to $BAYDOCK_STEP_LOG (the profile round only).
std::string hand_script(const std::string& url, const std::vector<std::string>& refs, bool parallel, bool marks) {
    auto mark = [&](const char* step) { return marks ? fmt::format("mark {}\n", step) : std::string(); };
    const std::string inspect = "docker inspect --format '{{json .RepoDigests}}'";
    std::string pulls;
    if (parallel) {
        pulls = "printf '%s\\n'";
        for (const auto& ref : refs) pulls += " '" + ref + "'";
        pulls += fmt::format(" | xargs -P3 -n1 sh -c 'docker pull -q \"$0\" >/dev/null && {} \"$0\" >/dev/null'\n",
                             "docker inspect --format \"{{json .RepoDigests}}\"");
    } else {
        for (const auto& ref : refs) pulls += fmt::format("docker pull -q '{0}' >/dev/null\n{1} '{0}' >/dev/null\n", ref, inspect);
    }
    std::string saved;
    for (const auto& ref : refs) saved += " '" + ref + "'";
    return fmt::format(
        "set -eu\n"
        "out=$1\n"
        "{4}"
        "mkdir -p \"$out/layout\"\n"
        "{5}"
        "curl -fsS -o \"$out/bundle.tar.gz\" '{0}'\n"
        "tar -xzf \"$out/bundle.tar.gz\" -C \"$out/layout\"\n"
        "rm \"$out/bundle.tar.gz\"\n"
        "{6}"
        "{1}"
        "{7}"
        "docker save -o \"$out/layout/images.tar\"{2}\n"
        "{8}"
        "tar -tf \"$out/layout/images.tar\" >/dev/null\n"
        "printf '{{\"schema_version\": 1}}\\n' > \"$out/layout/bundle-manifest.json\"\n"
        "{9}"
        "pigz -f \"$out/layout/images.tar\"\n"
        "{10}"
        "(cd \"$out/layout\" && sha256sum bundle-manifest.json docker-compose.yml image-digests.tsv images.tar.gz > SHA256SUMS)\n"
        "{11}"
        "xorriso -as mkisofs -iso-level 3 -r -J -joliet-long -V OV_OFFLINE_{3} -o \"$out/by-hand.iso\" \"$out/layout\" 2>/dev/null\n"
        "{12}"
        "sha256sum \"$out/by-hand.iso\" \"$out\"/layout/* >/dev/null\n"
        "{13}",
        url, pulls, saved, "9_1_0",
        marks ? "mark() { printf '%s %s\\n' \"$(date +%s.%N)\" \"$1\" >> \"$BAYDOCK_STEP_LOG\"; }\n" : "",
        mark("download+extract"), mark(parallel ? "pulls+inspect,3-at-once" : "pulls+inspect,one-at-a-time"),
        mark("docker-save"), mark("tar-tf"), mark("pigz"), mark("sha256sum"), mark("xorriso"),
        mark("sha256sum-artifacts"), mark("end"));
}

int env_int(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::max(1, std::atoi(text)) : fallback;
}

// A folder of wrappers that log each run of a tool ("{start} {end} {tool} {first
// argument}", wall clock) to `log` and otherwise behave as the tool. A run without
// arguments (the ISO tools' probe, which is killed at once) execs the tool unlogged.
fs::path make_logging_wrappers(const fs::path& dir, const fs::path& log, const std::map<std::string, std::string>& tools) {
    fs::create_directories(dir);
    for (const auto& [name, real] : tools) {
        baydock::test::write_text(dir / name,
                                  fmt::format("#!/bin/sh\n"
                                              "[ $# -eq 0 ] && exec '{0}'\n"
                                              "s=$(date +%s.%N)\n"
                                              "'{0}' \"$@\"\n"
                                              "rc=$?\n"
                                              "printf '%s %s {1} %s\\n' \"$s\" \"$(date +%s.%N)\" \"$1\" >> '{2}'\n"
                                              "exit $rc\n",
                                              real, name, log.string()));
        fs::permissions(dir / name, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    }
    return dir;
}

struct Side {
    std::string name;
    std::vector<std::string> argv;  // the output folder is appended
    bool ours = false;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int bench() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        ::unsetenv(name);
    const int image_mib = env_int("BAYDOCK_BENCH_IMAGE_MIB", 2);
    const int rounds = env_int("BAYDOCK_BENCH_PAIRS", 3);
    const bool profile = std::getenv("BAYDOCK_BENCH_STEPS") && std::string(std::getenv("BAYDOCK_BENCH_STEPS")) == "1";
    const char* other_cli = std::getenv("BAYDOCK_BENCH_OTHER_CLI");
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
    const std::string url = server.url(fmt::format("/releases/{0}/orvane-bundle-{0}.tar.gz", kVersion));
    for (bool parallel : {false, true})
        for (bool marks : {false, true})
            baydock::test::write_text(work / fmt::format("by-hand-{}{}.sh", parallel ? "3" : "1", marks ? "-marked" : ""),
                                      hand_script(url, refs, parallel, marks));

    auto env = rig.environment();
    env["OV_RELEASE_BASE_URL"] = server.base_url();
    auto forget_images = [&] {
        for (const auto& ref : refs) rig.remove_local(ref);
    };
    const std::vector<std::string> build_args = {"build", "--full", "--version", kVersion, "--format", "iso", "--out"};
    auto cli_argv = [&](const std::string& program) {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), build_args.begin(), build_args.end());
        return argv;
    };

    std::vector<Side> sides = {
        {"one pull at a time", {"sh", (work / "by-hand-1.sh").string()}, false},
        {"three pulls at once", {"sh", (work / "by-hand-3.sh").string()}, false},
        {"ours", cli_argv(cli.string()), true},
    };
    if (other_cli && *other_cli) {
        std::stringstream list(other_cli);
        for (std::string program; std::getline(list, program, ':');)
            if (!program.empty())
                sides.push_back({fmt::format("other {}", sides.size() - 2), cli_argv(program), true});
    }

    std::printf("four images of %d MiB, %d rounds (load average at the start: %s)\n", image_mib, rounds,
                baydock::test::read_text("/proc/loadavg").substr(0, 14).c_str());
    std::printf("%5s", "round");
    for (const auto& side : sides) std::printf(" %20s", (side.name + " s").c_str());
    std::printf(" %10s %10s", "ours/1", "ours/3");
    for (size_t s = 3; s < sides.size(); ++s) std::printf(" %10s", fmt::format("other{}/3", s - 2).c_str());
    std::printf(" %14s\n", "our peak RSS");

    std::vector<double> vs_one, vs_three;
    std::vector<std::vector<double>> other_vs_three(sides.size());
    long peak = 0;
    bool all_ok = true;
    for (int i = 0; i < rounds; ++i) {
        std::vector<Run> runs(sides.size());
        bool round_ok = true;
        // The order turns each round, so no side always follows the same one.
        for (size_t k = 0; k < sides.size(); ++k) {
            const size_t s = (k + static_cast<size_t>(i)) % sides.size();
            const fs::path out = work / fmt::format("out-{}", s);
            fs::remove_all(out);
            forget_images();
            ::sync();
            std::vector<std::string> argv = sides[s].argv;
            argv.push_back(out.string());
            runs[s] = run(argv, env, work / fmt::format("side-{}.log", s));
            fs::remove_all(out);
            if (!runs[s].ok) {
                std::fprintf(stderr, "round %d: %s failed; its log:\n%s\n", i + 1, sides[s].name.c_str(),
                             baydock::test::read_text(work / fmt::format("side-{}.log", s)).c_str());
                round_ok = false;
            }
        }
        if (!round_ok) {
            all_ok = false;
            continue;
        }
        vs_one.push_back(runs[2].seconds / runs[0].seconds);
        vs_three.push_back(runs[2].seconds / runs[1].seconds);
        peak = std::max(peak, runs[2].peak_rss_kib);
        std::printf("%5d", i + 1);
        for (const auto& r : runs) std::printf(" %20.3f", r.seconds);
        std::printf(" %9.3fx %9.3fx", vs_one.back(), vs_three.back());
        for (size_t s = 3; s < sides.size(); ++s) {
            other_vs_three[s].push_back(runs[s].seconds / runs[1].seconds);
            std::printf(" %9.3fx", other_vs_three[s].back());
        }
        std::printf(" %10.1f MiB\n", static_cast<double>(runs[2].peak_rss_kib) / 1024.0);
        std::fflush(stdout);
    }
    if (vs_three.empty()) return 1;
    auto spread = [](const std::vector<double>& v) {
        return fmt::format("{:.3f} to {:.3f}", *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
    };
    const double fair = median(vs_three);
    const double peak_mib = static_cast<double>(peak) / 1024.0;
    std::printf("median ratio against one pull at a time: %.3fx (%s)\n", median(vs_one), spread(vs_one).c_str());
    std::printf("median ratio against three pulls at once: %.3fx (%s; target %.2fx or less)%s\n", fair,
                spread(vs_three).c_str(), kTarget, fair > kTarget ? "  over target" : "");
    for (size_t s = 3; s < sides.size(); ++s)
        std::printf("%s (%s) against three pulls at once: %.3fx (%s)\n", sides[s].name.c_str(),
                    sides[s].argv.front().c_str(), median(other_vs_three[s]), spread(other_vs_three[s]).c_str());
    std::printf("our peak RSS %.1f MiB (target under 64 MiB)%s\n", peak_mib, peak_mib >= 64 ? "  over target" : "");
    std::printf("load average at the end: %s\n", baydock::test::read_text("/proc/loadavg").substr(0, 14).c_str());

    if (profile) {
        std::printf("\nwhere the time goes (seconds from the start of each run; one more round, not counted)\n");
        for (const char* script : {"by-hand-1-marked.sh", "by-hand-3-marked.sh"}) {
            const fs::path out = work / "out-profile";
            const fs::path steps = work / "steps.log";
            fs::remove_all(out);
            fs::remove(steps);
            forget_images();
            ::sync();
            auto script_env = env;
            script_env["BAYDOCK_STEP_LOG"] = steps.string();
            Run r = run({"sh", (work / script).string(), out.string()}, script_env, work / "profile.log");
            fs::remove_all(out);
            std::printf("%s (%.3f s%s):\n", script, r.seconds, r.ok ? "" : ", FAILED");
            std::ifstream in(steps);
            std::vector<std::pair<double, std::string>> marks;
            for (double at; in >> at;) {
                std::string name;
                in >> name;
                marks.emplace_back(at - r.started, name);
            }
            for (size_t m = 0; m + 1 < marks.size(); ++m)
                std::printf("  %8.3f %8.3f  %6.3f  %s\n", marks[m].first, marks[m + 1].first,
                            marks[m + 1].first - marks[m].first, marks[m].second.c_str());
        }
        for (const auto& side : sides) {
            if (!side.ours) continue;
            const fs::path out = work / "out-profile";
            const fs::path tools = work / "tools.log";
            fs::remove_all(out);
            fs::remove(tools);
            std::map<std::string, std::string> real{{"docker", (rig.path_dir() / "docker").string()}};
            for (const char* name : {"pigz", "gzip", "xorriso"})
                if (auto found = baydock::test::find_program(name); !found.empty()) real[name] = found;
            const fs::path wrappers = make_logging_wrappers(work / "wrappers", tools, real);
            auto wrapped_env = env;
            wrapped_env["PATH"] = wrappers.string() + ":" + env["PATH"];
            forget_images();
            ::sync();
            std::vector<std::string> argv = side.argv;
            argv.push_back(out.string());
            Run r = run(argv, wrapped_env, work / "profile.log", true);
            fs::remove_all(out);
            std::printf("%s (%.3f s%s), progress lines as they arrived and the tools' runs:\n", side.name.c_str(),
                        r.seconds, r.ok ? "" : ", FAILED");
            std::vector<std::pair<double, std::string>> timeline;
            for (const auto& [at, line] : r.lines)
                timeline.emplace_back(at - r.started, fmt::format("{:8.3f}  {}", at - r.started, line.substr(0, 90)));
            std::ifstream in(tools);
            for (std::string line; std::getline(in, line);) {
                std::istringstream fields(line);
                double s = 0, e = 0;
                std::string tool, first;
                fields >> s >> e >> tool >> first;
                timeline.emplace_back(s - r.started, fmt::format("{:8.3f} {:8.3f}  {:6.3f}  {} {}", s - r.started,
                                                                 e - r.started, e - s, tool, first));
            }
            std::stable_sort(timeline.begin(), timeline.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            for (const auto& [at, text] : timeline) std::printf("  %s\n", text.c_str());
            std::printf("  %8.3f  (end)\n", r.seconds);
        }
    }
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
