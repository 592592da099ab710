// The driver's own rules: the ISO file name, the exit codes of the pipeline's failures,
// and what ends a run that something threw in.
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
        auto built = run_build(**runtime, options, std::make_shared<CheckOnlyEngine>(row.check), err).outcome;
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error(), row.expected);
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
