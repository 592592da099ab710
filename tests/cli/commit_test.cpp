// ov-baydock-cli putting a finished build in place, as a crash would meet it: killed at
// each step of the commit (strace holds the program at the system call that begins the
// step), on a filesystem without RENAME_EXCHANGE (strace answers the exchange with
// EINVAL, as network, FUSE and some USB-stick filesystems do), stopped once the build is
// in place, and a power cut right after it said it succeeded (an ext4 in a loop-mounted
// file, copied without a sync). Whatever happens, the layout folder ends up a whole
// bundle, the ISO beside it is the one mastered from it, and exit code and result agree
// with what is on disk. Real engine and registry, loopback release server, real xorriso.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/process.hpp"
#include "support/docker_rig.hpp"
#include "support/release_pair.hpp"
#include "support/release_server.hpp"
#include "support/running_program.hpp"
#include "support/test_support.hpp"

namespace baydock::cli {
namespace {

namespace fs = std::filesystem;
using test::Names;
using test::Outcome;
using test::RunningProgram;
using Json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kProgram = std::string(BAYDOCK_BINARY_DIR) + "/ov-baydock-cli";

// Why strace cannot hold the program here, or nothing when it can.
std::optional<std::string> strace_missing() {
    auto probe = common::run_process({.argv = {"strace", "-qq", "-o", "/dev/null", "true"}});
    if (!probe) return "strace is not installed: " + probe.error();
    if (!probe->status.success()) return "strace cannot trace here: " + probe->stderr_bytes;
    return std::nullopt;
}

// The file `name` of the ISO as xorriso reads it back.
std::string iso_file(const fs::path& iso, const std::string& name) {
    test::TempDir tmp("bd-iso");
    auto read = common::run_process({.argv = {"xorriso", "-osirrox", "on", "-indev", iso.string(), "-extract",
                                              "/" + name, (tmp / "file").string()},
                                     .stdout_mode = common::OutputMode::discard,
                                     .stderr_mode = common::OutputMode::discard});
    if (!read || !read->status.success()) return "(no " + name + " in " + iso.string() + ")";
    return test::read_text(tmp / "file");
}

class Commit : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        rig_ = &test::DockerRig::shared();
        server_ = new test::ReleaseServer();
        pair_ = new test::ReleasePair(test::publish_release_pair(*server_, *rig_, test::ReleasePair::Shape::flat));
    }
    static void TearDownTestSuite() {
        delete pair_;
        delete server_;
    }

    std::map<std::string, std::string> env() const {
        auto vars = rig_->environment();
        vars["OV_RELEASE_BASE_URL"] = server_->base_url();
        return vars;
    }
    Names build(const std::string& version) const {
        return {kProgram, "build", "--full", "--version", version, "--out", out.string(), "--format", "iso"};
    }
    fs::path iso_of(const std::string& version) const { return out / fmt::format("ov-offline-full-{}.iso", version); }

    // The layout folder holds a whole bundle of `version`, the ISO beside it was mastered
    // from it, and nothing of ours is left beside them but the result (and the ISO of the
    // earlier release, which has a name of its own).
    void expect_whole(const std::string& version) const {
        const fs::path layout = out / "layout";
        ASSERT_TRUE(fs::is_directory(layout));
        EXPECT_EQ(test::checksum_failures(layout), "");
        EXPECT_EQ(Json::parse(test::read_text(layout / "bundle-manifest.json"))["version"], version);
        EXPECT_GT(fs::file_size(layout / "images.tar.gz"), 0u);
        EXPECT_EQ(iso_file(iso_of(version), "SHA256SUMS"), test::read_text(layout / "SHA256SUMS"))
            << "the ISO is not the one mastered from the layout folder";
        EXPECT_EQ(test::names_in(out),
                  (std::set<std::string>{"layout", iso_of(version).filename().string(), "result.json",
                                         iso_of(pair_->earlier_version).filename().string()}));
    }

    // The result document says "ok" and describes the files as they stand.
    void expect_ok_result(const Outcome& r) const {
        EXPECT_EQ(test::read_text(out / "result.json"), r.out);
        Json doc = Json::parse(r.out);
        EXPECT_EQ(doc["status"], "ok");
        for (const auto& artifact : doc["artifacts"]) {
            SCOPED_TRACE(artifact["path"].get<std::string>());
            EXPECT_EQ(artifact["sha256"], test::sha256sum(artifact["path"].get<std::string>()));
        }
    }

    static inline test::DockerRig* rig_ = nullptr;
    static inline test::ReleaseServer* server_ = nullptr;
    static inline test::ReleasePair* pair_ = nullptr;
    test::TempDir work{"bd-commit"};
    fs::path out = work / "out";
};

TEST_F(Commit, ABuildKilledOrStoppedWhileItIsPutInPlaceEndsWhole) {
    if (auto missing = strace_missing()) GTEST_SKIP() << *missing;
    const std::string earlier = pair_->earlier_version, fresh = pair_->new_version;
    const fs::path layout = out / "layout";
    const std::string record = (out / ".layout.ov-baydock-commit").string();
    auto layout_is = [&](const std::string& version) -> bool {
        const std::string text = test::read_text(layout / "bundle-manifest.json");
        return text.find(fmt::format("\"version\": \"{}\"", version)) != std::string::npos;
    };

    // strace ends the program at the system call that begins a step (signal=KILL), or
    // holds it there (delay) while the test acts.
    enum class Action { none, kill, term };
    struct Row {
        const char* name;
        Names strace;
        int code;                     // the build's exit: -1 for one killed
        std::function<bool()> ready;  // held where the row acts
        Action action = Action::none;
        bool exchange = true;         // false: the filesystem has none, for the next build too
    };
    const std::string no_exchange = "inject=renameat2:error=EINVAL";
    // strace matches the layout folder's name (which exists from the start: it resolves
    // the names it is given then) in the exchange, and in the first rename of the two
    // that stand in for it.
    const Row rows[] = {
        {"killed once its record is on disk, before the bundle moves",
         {"-P", layout.string(), "-e", "inject=renameat2:signal=KILL"}, -1},
        {"killed between the bundle's swap and the ISO's rename",
         {"-P", layout.string(), "-e", "inject=renameat2:delay_exit=30s"}, -1, [&] { return layout_is(fresh); },
         Action::kill},
        {"stopped with SIGTERM once the bundle is in place",
         {"-P", layout.string(), "-e", "inject=renameat2:delay_exit=2s"}, 0, [&] { return layout_is(fresh); },
         Action::term},
        {"without the exchange, to the end", {"-e", no_exchange}, 0, nullptr, Action::none, false},
        {"without the exchange, killed between its two renames, the folder missing",
         {"-P", layout.string(), "-e", no_exchange, "-e", "inject=rename:delay_exit=30s"}, -1,
         [&] { return !fs::exists(layout); }, Action::kill, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(out);
        Outcome good = test::run_child(build(earlier), env());
        ASSERT_EQ(good.code(), 0) << good.err;

        Names traced = {"strace", "-qq", "-o", "/dev/null"};
        traced.insert(traced.end(), row.strace.begin(), row.strace.end());
        traced.push_back("--");
        for (const auto& arg : build(fresh)) traced.push_back(arg);
        RunningProgram program(traced, env());
        pid_t held = -1;
        if (row.ready) {
            ASSERT_TRUE(test::wait_until(row.ready, 120s)) << "the build never got there";
            const auto children = test::children_of(program.pid());
            ASSERT_EQ(children.size(), 1u) << "strace runs the program as its one child";
            held = children.front();
            if (!row.exchange) {
                // While the folder's name is missing, a second build neither makes nor
                // sweeps anything: the name is still locked.
                Outcome second = test::run_child(build(earlier), env());
                EXPECT_EQ(second.code(), 1);
                EXPECT_EQ(second.err_lines().back(), "error: A build is already running in " + layout.string());
                EXPECT_FALSE(fs::exists(layout));
            }
            ::kill(held, row.action == Action::kill ? SIGKILL : SIGTERM);
            // strace would sit out its delay over a program already dead.
            if (row.action == Action::kill) program.send(SIGKILL);
        }
        Outcome r = program.finish(120s);
        if (held > 0) {
            ASSERT_TRUE(test::wait_until([&] { return !test::process_alive(held); }, 30s));
        }
        ASSERT_EQ(r.code(), row.code) << r.err;
        if (row.code >= 0) {
            expect_ok_result(r);
            expect_whole(fresh);
        }

        // The next build, here one that fails at once, first finishes what the killed one
        // began: the bundle it put in place and the ISO mastered from it.
        Names next = {"strace", "-qq", "-o", "/dev/null", "-e", row.exchange ? "trace=none" : no_exchange, "--"};
        for (const auto& arg : build("9.9.9")) next.push_back(arg);
        Outcome after = test::run_child(next, env());
        EXPECT_EQ(after.code(), 1) << after.err;
        EXPECT_TRUE(after.err_lines().back().starts_with("error: Download failed with status: 404 Not Found"))
            << after.err;
        expect_whole(fresh);
        // A build that fails writes no ISO of its own: what stands beside the layout folder
        // is the one the folder was mastered with.
        EXPECT_FALSE(fs::exists(iso_of("9.9.9")));
    }
}

// A power cut right after the build said it succeeded: the disk holds the whole new
// bundle, its ISO and the result that describes them, not names over empty files.
TEST_F(Commit, APowerCutAfterABuildSucceededFindsTheWholeBuildOnDisk) {
    test::LoopDisk disk(uint64_t{512} << 20);
    if (!disk.available()) GTEST_SKIP() << disk.reason();
    const fs::path disk_out = disk / "out";
    auto build_on_disk = [&](const std::string& version) {
        return Names{kProgram, "build", "--full", "--version", version, "--out", disk_out.string(), "--format", "iso"};
    };
    Outcome first = test::run_child(build_on_disk(pair_->earlier_version), env());
    ASSERT_EQ(first.code(), 0) << first.err;
    Outcome second = test::run_child(build_on_disk(pair_->new_version), env());
    ASSERT_EQ(second.code(), 0) << second.err;

    const fs::path copy = disk.power_cut_copy() / "out";
    const fs::path layout = copy / "layout";
    EXPECT_EQ(test::checksum_failures(layout), "");
    EXPECT_EQ(Json::parse(test::read_text(layout / "bundle-manifest.json"))["version"], pair_->new_version);
    EXPECT_GT(fs::file_size(layout / "images.tar.gz"), 0u);
    const fs::path iso = copy / fmt::format("ov-offline-full-{}.iso", pair_->new_version);
    EXPECT_EQ(iso_file(iso, "SHA256SUMS"), test::read_text(layout / "SHA256SUMS"));
    Json result = Json::parse(test::read_text(copy / "result.json"));
    EXPECT_EQ(result["status"], "ok");
    EXPECT_EQ(result, Json::parse(second.out));
    for (const auto& artifact : result["artifacts"]) {
        const fs::path on_copy = copy / fs::path(artifact["path"].get<std::string>()).lexically_relative(disk_out);
        SCOPED_TRACE(on_copy.string());
        EXPECT_EQ(artifact["sha256"], test::sha256sum(on_copy));
    }
    // What the build had not yet synced away (the last bundle, its locks' files) the next
    // build of the folder removes.
    Outcome next = test::run_child(
        {kProgram, "build", "--full", "--version", "9.9.9", "--out", copy.string(), "--format", "iso"}, env());
    EXPECT_EQ(next.code(), 1) << next.err;
    EXPECT_EQ(test::checksum_failures(layout), "");
    EXPECT_EQ(test::names_in(copy),
              (std::set<std::string>{"layout", iso.filename().string(),
                                     fmt::format("ov-offline-full-{}.iso", pair_->earlier_version), "result.json"}));
}

}  // namespace
}  // namespace baydock::cli
