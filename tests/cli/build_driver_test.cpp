// The driver's own rules: the ISO file name, the exit codes of the pipeline's failures,
// the layout folder it accepts and clears, and what ends a run that something threw in.
#include "cli/build_driver.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "bundle/layout.hpp"
#include "cli/cli_run.hpp"
#include "images/docker_engine.hpp"
#include "support/test_support.hpp"

namespace baydock::cli {
namespace {

TEST(BuildDriver, NamesTheIsoAfterTheModeAndTheSanitisedVersion) {
    struct Row {
        bool delta;
        const char* version;
        const char* name;
    };
    const Row rows[] = {
        {false, "0.8.6.29", "ov-offline-full-0.8.6.29.iso"},
        {false, "stable@rc", "ov-offline-full-stable_rc.iso"},
        {true, "0.8.6-rc204+build_7", "ov-offline-delta-0.8.6-rc204_build_7.iso"},
        {true, "caf\u00e9\u20ac", "ov-offline-delta-caf__.iso"},
        {false, "a/../b", "ov-offline-full-a_.._b.iso"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.version);
        EXPECT_EQ(iso_file_name(row.delta, row.version), row.name);
    }
}

// An engine whose availability check answers `check` (or throws), and that must never be
// asked for anything else: the check comes before any download.
class CheckOnlyEngine final : public images::DockerEngine {
public:
    explicit CheckOnlyEngine(std::optional<std::string> check) : check_(std::move(check)) {}
    Result<void> check_available() const override {
        if (!check_) throw std::runtime_error("Docker is required, said the engine as it broke");
        return fail(*check_);
    }
    Result<void> pull(const std::string&, const std::optional<std::string>&) const override { return refuse(); }
    Result<std::vector<std::string>> repo_digests(const std::string&) const override { return refuse(); }
    Result<void> tag(const std::string&, const std::string&) const override { return refuse(); }
    Result<void> save(const std::filesystem::path&, const std::vector<std::string>&,
                      const std::optional<std::string>&) const override {
        return refuse();
    }

private:
    static std::unexpected<std::string> refuse() { return fail("engine used after a failed check"); }
    std::optional<std::string> check_;
};

TEST(BuildDriver, AnUnusableDockerIsTheEnvironmentsFailureAndABrokenCheckTheBuilds) {
    struct Row {
        const char* name;
        bool delta;
        std::optional<std::string> check;  // none: the check throws
        BuildFailure expected;
    };
    const std::string unreachable =
        "Docker is required to build a Full Release bundle (images are pulled and saved into images.tar) but the "
        "Docker daemon is not reachable. `docker version --format {{.Server.Version}}` failed (exit status: 1): x";
    const Row rows[] = {
        {"full build, daemon not reachable", false, unreachable, {4, unreachable}},
        {"patch build without an inventory, daemon not reachable", true, unreachable, {4, unreachable}},
        // The kind comes from the step, not from the words: a check that breaks is the
        // build's failure, whatever its text says.
        {"the check itself breaks", false, std::nullopt,
         {1, "Docker availability check failed: task failed: Docker is required, said the engine as it broke"}},
    };
    auto runtime = common::Runtime::start();
    ASSERT_TRUE(runtime) << runtime.error();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir tmp;
        BuildOptions options{.version = "7.1.0", .out = (tmp / "out").string(), .delta = row.delta};
        if (!row.delta) options.profiles = {"all"};
        auto err = std::make_shared<SharedStandardError>(std::make_unique<StringWriter>());
        auto built = run_build(**runtime, options, std::make_shared<CheckOnlyEngine>(row.check), err);
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error(), row.expected);
    }
}

// The check comes first and touches nothing; a folder it accepts is emptied by the
// download once the release is found, links removed as links.
TEST(BuildDriver, StartsEveryBuildWithAnEmptyLayoutFolderOrRefusesOneThatIsNotOurs) {
    namespace fs = std::filesystem;
    struct Row {
        const char* name;
        std::function<void(const fs::path& layout, const fs::path& outside)> prepare;
        const char* error;  // "{layout}"; null: cleared
    };
    const Row rows[] = {
        {"missing", [](const fs::path&, const fs::path&) {}, nullptr},
        {"empty", [](const fs::path& l, const fs::path&) { fs::create_directories(l); }, nullptr},
        {"a finished bundle, with a link out and a planted file",
         [](const fs::path& l, const fs::path& o) {
             test::write_text(l / "bundle-manifest.json", "{}");
             test::write_text(l / "images.tar.gz", "old images");
             test::write_text(l / "config" / "old.env", "A=1");
             test::write_text(l / "planted.txt", "not from this release");
             fs::create_directory_symlink(o, l / "link-out");
         },
         nullptr},
        {"what a build that stopped after the download left",
         [](const fs::path& l, const fs::path&) {
             test::write_text(l / "docker-compose.yml", "services: {}\n");
             test::write_text(l / "image-digests.tsv", "a/b:1\n");
         },
         nullptr},
        {"a build that stopped while downloading",
         [](const fs::path& l, const fs::path&) { test::write_text(l / "orvane-bundle-7.1.0.tar.gz", "part"); },
         nullptr},
        {"someone's own files",
         [](const fs::path& l, const fs::path&) {
             test::write_text(l / "docker-compose.yml", "services: {}\n");
             test::write_text(l / "notes.txt", "mine");
         },
         "{layout} holds files that are not a bundle built here: move them away or choose another --out folder"},
        {"a file", [](const fs::path& l, const fs::path&) { test::write_text(l, "x"); },
         "{layout} is not a folder: move it away or choose another --out folder"},
        {"a link to a folder",
         [](const fs::path& l, const fs::path& o) {
             test::write_text(o / "bundle-manifest.json", "{}");
             fs::create_directory_symlink(o, l);
         },
         "{layout} is not a folder: move it away or choose another --out folder"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir tmp;
        const fs::path layout = tmp / "out" / "layout";
        const fs::path outside = tmp / "outside";
        test::write_text(outside / "keep", "keep");
        fs::create_directories(tmp / "out");
        row.prepare(layout, outside);
        std::map<std::string, bool> before;
        for (const auto& e : fs::recursive_directory_iterator(tmp.path())) before[e.path().string()] = true;

        auto checked = check_layout_folder(layout);
        std::map<std::string, bool> after;
        for (const auto& e : fs::recursive_directory_iterator(tmp.path())) after[e.path().string()] = true;
        EXPECT_EQ(after, before) << "the check changed something";
        if (row.error) {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), fmt::format(fmt::runtime(row.error), fmt::arg("layout", layout.string())));
        } else {
            ASSERT_TRUE(checked) << checked.error();
            if (fs::exists(layout)) {
                auto cleared = bundle::layout::clear_folder(layout);
                ASSERT_TRUE(cleared) << cleared.error();
                EXPECT_TRUE(fs::is_empty(layout));
            }
        }
        EXPECT_EQ(test::read_text(outside / "keep"), "keep");
    }
}

// Throws on the first write, as a writer over a broken stream might.
class ThrowingWriter final : public Writer {
public:
    void write(std::string_view) override { throw std::runtime_error("the writer broke"); }
};

// Hands everything to a writer the test keeps (cli_run owns the one it is given).
class ForwardingWriter final : public Writer {
public:
    explicit ForwardingWriter(Writer& to) : to_(to) {}
    void write(std::string_view bytes) override { to_.write(bytes); }

private:
    Writer& to_;
};

TEST(CliRun, EndsARunThatSomethingThrewInWithAnErrorLineAndExitOne) {
    auto runtime = common::Runtime::start();
    ASSERT_TRUE(runtime) << runtime.error();
    ThrowingWriter standard_output;
    StringWriter err;
    int code = cli_run(**runtime, {"--version"}, nullptr, standard_output, std::make_unique<ForwardingWriter>(err));
    EXPECT_EQ(code, 1);
    EXPECT_EQ(err.text(), "error: the writer broke\n");
}

}  // namespace
}  // namespace baydock::cli
