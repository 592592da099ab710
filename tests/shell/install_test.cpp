// `cmake --install` puts both programs, the icons and the desktop entry where a Linux
// desktop finds them.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/process.hpp"
#include "support/test_support.hpp"

namespace baydock::test {
namespace {

namespace fs = std::filesystem;

// Runs argv to completion and returns what it printed; a failure to start or to wait throws its
// error text, but a non-zero exit does not, so callers check status themselves.
common::ProcessOutput run(std::vector<std::string> argv) {
    common::ProcessOptions options;
    options.argv = std::move(argv);
    auto child = common::ChildProcess::spawn(options);
    if (!child) throw std::runtime_error(child.error());
    auto output = child->wait();
    if (!output) throw std::runtime_error(output.error());
    return *output;
}

TEST(Install, PutsTheProgramsIconsAndDesktopEntryInPlace) {
    TempDir prefix("bd-prefix");
    // Installs into a fresh temporary prefix, so every check below sees only what this install put
    // there.
    auto installed = run({"cmake", "--install", BAYDOCK_BINARY_DIR, "--prefix", prefix.path().string()});
    ASSERT_TRUE(installed.status.success()) << installed.stderr_bytes;

    for (const char* program : {"bin/ov-baydock", "bin/ov-baydock-cli"}) {
        SCOPED_TRACE(program);
        auto status = fs::status(prefix / program);
        EXPECT_TRUE(fs::is_regular_file(status));
        // Each program must be executable by its owner, not only present.
        EXPECT_NE(status.permissions() & fs::perms::owner_exec, fs::perms::none);
    }
    // Each size directory must hold the same icon name, the one the desktop entry's Icon line
    // names.
    for (const char* size : {"32x32", "128x128", "256x256"})
        EXPECT_TRUE(fs::is_regular_file(prefix / "share/icons/hicolor" / size / "apps/com.orvane.baydock.png")) << size;
    fs::path entry = prefix / "share/applications/com.orvane.baydock.desktop";
    ASSERT_TRUE(fs::is_regular_file(entry));
    std::string text = read_text(entry);
    // Each line is sought with its newline, so "Exec=ov-baydock-cli" would not pass for
    // "Exec=ov-baydock".
    for (const char* line : {"Name=Orvane Baydock\n", "Exec=ov-baydock\n", "Icon=com.orvane.baydock\n",
                             "StartupWMClass=com.orvane.baydock\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    auto valid = run({"desktop-file-validate", entry.string()});
    EXPECT_TRUE(valid.status.success()) << valid.stdout_bytes << valid.stderr_bytes;
    // A passing exit is not enough: any warning the validator prints also fails.
    EXPECT_EQ(valid.stdout_bytes + valid.stderr_bytes, "");
}

}  // namespace
}  // namespace baydock::test
