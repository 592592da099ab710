/*
 * Checks that read_bundle_text refuses a file larger than kMaxBundleFileBytes from its size alone,
 * and refuses text that is not valid UTF-8. open_bundle_file, by contrast, opens any file within
 * the bound whatever its bytes.
 */
#include "bundle/bundle_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/test_support.hpp"

namespace baydock::bundle {
namespace {

namespace fs = std::filesystem;

TEST(ReadBundleText, RefusesAFileLargerThanTheBoundBeforeReadingIt) {
    struct Row {
        const char* name;
        std::function<void(const fs::path&)> make;  // the file "f"
        std::string result;                         // "ok:<bytes>" or the error; "{f}" is the file's path
    };
    // The bound is 16 MiB, 16,777,216 bytes. One byte more is refused, and so is a sparse six
    // gibibyte file.
    const Row rows[] = {
        {"exactly the bound", [](const fs::path& f) { fs::resize_file(f, kMaxBundleFileBytes); },
         "ok:16777216"},
        {"one byte more", [](const fs::path& f) { fs::resize_file(f, kMaxBundleFileBytes + 1); },
         "{f} is 16777217 bytes, larger than the 16777216 bytes a bundle file may have"},
        // Sparse: it costs neither disk nor time to make, and must cost no memory to refuse.
        {"six gibibytes", [](const fs::path& f) { fs::resize_file(f, uint64_t{6} << 30); },
         "{f} is 6442450944 bytes, larger than the 16777216 bytes a bundle file may have"},
        {"not UTF-8", [](const fs::path& f) { test::write_text(f, "caf\xe9"); }, "stream did not contain valid UTF-8"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir dir;
        // The file is created empty first so that each row only has to resize it or rewrite it.
        test::write_text(dir / "f", "");
        row.make(dir / "f");
        auto text = read_bundle_text(dir.path(), "f");
        // Success and failure are folded into one string so a single comparison checks both the
        // size and the exact message.
        std::string got = text ? "ok:" + std::to_string(text->size()) : text.error();
        std::string expected = row.result;
        if (auto at = expected.find("{f}"); at != std::string::npos) expected.replace(at, 3, (dir / "f").string());
        EXPECT_EQ(got, expected);
        auto opened = open_bundle_file(dir.path(), "f");
        // open_bundle_file succeeds exactly for the rows within the bound, the non-UTF-8 one
        // included: the encoding check belongs to reading text only.
        EXPECT_EQ(opened.has_value(), row.result.starts_with("ok:") || row.name == std::string("not UTF-8"));
    }
}

}  // namespace
}  // namespace baydock::bundle
