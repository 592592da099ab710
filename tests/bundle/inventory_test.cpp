/*
 * Tests read_inventory against a table of bad files, each of which must fail with an exact
 * message, and against good files, whose parsed members are compared field by field. The test
 * helpers write the file as inventory.json in a fresh TempDir, or size it sparsely, and with_path
 * puts the real path into each expected message. The tests fix the size limit at both edges, the
 * order of checks (JSON first, then kind, then schema version), what happens to unknown members
 * and duplicate keys, and that a FIFO with no writer gives an answer instead of blocking.
 */
#include "bundle/inventory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

#include "support/test_support.hpp"

namespace baydock::bundle {
namespace {

namespace fs = std::filesystem;

// The reader's size limit, 16 * 1024 * 1024 = 16777216 bytes; one byte more, 16777217, is the size
// that the too-large message quotes.
constexpr uint64_t kLimit = 16 * 1024 * 1024;

// Puts path in place of every "{p}" in text. For example, "{p}: x" with path "/t/a" becomes "/t/a:
// x".
std::string with_path(std::string text, const std::string& path) {
    // The next search starts after the inserted path, so a path that itself contains "{p}" is not
    // expanded again.
    for (size_t at = text.find("{p}"); at != std::string::npos; at = text.find("{p}", at + path.size()))
        text.replace(at, 3, path);
    return text;
}

// Every call writes the same name, inventory.json, so each row needs its own TempDir.
fs::path file_with(const test::TempDir& dir, const std::string& content) {
    auto path = dir / "inventory.json";
    test::write_text(path, content);
    return path;
}

// The reader must refuse this file from its size alone, so the bytes never need to be on disk.
fs::path sized_file(const test::TempDir& dir, uint64_t size) {
    auto path = dir / "inventory.json";
    test::write_text(path, "");
    fs::resize_file(path, size);  // sparse: nothing of it is written
    return path;
}

// Each row makes the path it needs inside a fresh folder and gives the exact error expected, with
// "{p}" where the path goes.
TEST(ReadInventory, RefusesEachBadFileWithItsMessage) {
    using Make = std::function<fs::path(const test::TempDir&)>;
    // Copies content into the returned maker, so each row writes its own text later, inside that
    // row's TempDir.
    auto text = [](std::string content) -> Make {
        return [content](const test::TempDir& dir) { return file_with(dir, content); };
    };
    // The parser's own message follows this prefix, with the line and column where it stopped.
    const std::string not_json = "{p}: inventory is not valid JSON: ";
    struct Row {
        const char* name;
        Make make;
        std::string error;
    };
    // The two size rows differ: a regular file reports its size, but /dev/zero stats as empty and
    // is cut off while reading, so its message gives the limit instead. "wrong kind wins" shows
    // the kind check runs before the schema check even when schema_version comes first. "schema 2"
    // shows this reader understands only schema 1. Duplicate kind or ref is refused, while a
    // duplicate preference is accepted (see the test below).
    const Row rows[] = {
        {"missing file", [](const test::TempDir& dir) { return dir / "absent.json"; },
         "Cannot read inventory {p}: No such file or directory (os error 2)"},
        {"folder", [](const test::TempDir& dir) { return dir.path(); },
         "Cannot read inventory {p}: Is a directory (os error 21)"},
        {"one byte over the limit", [](const test::TempDir& dir) { return sized_file(dir, kLimit + 1); },
         "{p} is too large to be an inventory (16777217 bytes)"},
        {"endless device", [](const test::TempDir&) { return fs::path("/dev/zero"); },
         "{p} is too large to be an inventory (more than 16777216 bytes)"},
        {"not UTF-8", text("{\"kind\": \"\xFF\"}"), "Cannot read inventory {p}: stream did not contain valid UTF-8"},
        {"empty file", text(""), not_json + "EOF while parsing a value at line 1 column 0"},
        {"byte-order mark", text("\xEF\xBB\xBF{\"kind\": \"ov-offline-inventory\"}"),
         not_json + "expected value at line 1 column 1"},
        {"kind missing", text(R"({"version": "2.3.1"})"), not_json + "missing field `kind` at line 1 column 20"},
        {"kind given twice", text(R"({"kind": "ov-offline-inventory", "kind": "ov-offline-inventory"})"),
         not_json + "duplicate field `kind` at line 1 column 39"},
        {"null version", text(R"({"kind": "ov-offline-inventory", "version": null})"),
         not_json + "invalid type: null, expected a string at line 1 column 48"},
        {"negative schema_version", text(R"({"kind": "ov-offline-inventory", "schema_version": -1})"),
         not_json + "invalid value: integer `-1`, expected u32 at line 1 column 53"},
        {"fractional schema_version", text(R"({"kind": "ov-offline-inventory", "schema_version": 1.5})"),
         not_json + "invalid type: floating point `1.5`, expected u32 at line 1 column 54"},
        {"preference given as text", text(R"({"kind": "ov-offline-inventory", "preferences": {"storage": "yes"}})"),
         not_json + "invalid type: string \"yes\", expected a boolean at line 1 column 65"},
        {"preference given as number", text(R"({"kind": "ov-offline-inventory", "preferences": {"storage": 1}})"),
         not_json + "invalid type: integer `1`, expected a boolean at line 1 column 61"},
        {"preference given as null", text(R"({"kind": "ov-offline-inventory", "preferences": {"storage": null}})"),
         not_json + "invalid type: null, expected a boolean at line 1 column 64"},
        {"image without ref", text(R"({"kind": "ov-offline-inventory", "images": [{"id": "x"}]})"),
         not_json + "missing field `ref` at line 1 column 55"},
        {"image with ref twice", text(R"({"kind": "ov-offline-inventory", "images": [{"ref": "a", "ref": "a"}]})"),
         not_json + "duplicate field `ref` at line 1 column 62"},
        {"positional inventory without kind", text("[0]"),
         not_json + "invalid length 1, expected struct Inventory with 8 elements at line 1 column 3"},
        {"kind in other letter case", text(R"({"kind": "OV-Offline-Inventory"})"),
         "{p}: this is not a ov offline inventory (kind \"OV-Offline-Inventory\"); generate one with `ov offline "
         "inventory` on the appliance"},
        {"kind with a trailing blank", text(R"({"kind": "ov-offline-inventory "})"),
         "{p}: this is not a ov offline inventory (kind \"ov-offline-inventory \"); generate one with `ov offline "
         "inventory` on the appliance"},
        {"kind that needs escaping", text(R"({"kind": "a\"b\\c\t\r\n\u0000\u0007\u00e9"})"),
         "{p}: this is not a ov offline inventory (kind \"a\\\"b\\\\c\\t\\r\\n\\0\\u{7}\u00e9\"); generate one with "
         "`ov offline inventory` on the appliance"},
        {"empty kind", text(R"({"kind": ""})"),
         "{p}: this is not a ov offline inventory (kind \"\"); generate one with `ov offline inventory` on the "
         "appliance"},
        {"wrong kind wins over a new schema", text(R"({"schema_version": 9, "kind": "other"})"),
         "{p}: this is not a ov offline inventory (kind \"other\"); generate one with `ov offline inventory` on the "
         "appliance"},
        {"schema 2", text(R"({"schema_version": 2, "kind": "ov-offline-inventory"})"),
         "{p}: inventory uses schema_version 2, newer than this app understands (1); update the Baydock"},
    };
    // ASSERT_FALSE returns from the whole test, so a row that parses ends the remaining rows
    // before error() is called on a success.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh folder per row, because file_with always writes the same file name.
        test::TempDir dir;
        auto path = row.make(dir);
        auto inventory = read_inventory(path);
        ASSERT_FALSE(inventory);
        // The expected text takes path.string(), the path as the row made it, which the reader is
        // expected to quote unchanged.
        EXPECT_EQ(inventory.error(), with_path(row.error, path.string()));
    }
}

// The file does not exist, so the message must still show its name, with U+FFFD in place of the
// 0xFF byte and the folder part unchanged.
TEST(ReadInventory, ShowsAPathThatIsNotUtf8WithReplacementCharacters) {
    test::TempDir dir;
    auto path = dir / "inv\xFF.json";
    EXPECT_EQ(read_inventory(path).error(),
              "Cannot read inventory " + dir.path().string() + "/inv\uFFFD.json: No such file or directory (os error 2)");
}

// A plain open of a FIFO for reading blocks until a writer appears; read_inventory must not wait
// for one, and must report the empty input as it does for an empty file.
TEST(ReadInventory, FifoWithoutWriterAnswersInsteadOfWaiting) {
    test::TempDir dir;
    auto path = dir / "inventory.fifo";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // Runs on its own thread so the test can time the call out instead of hanging with it.
    auto pending = std::async(std::launch::async, [&] { return read_inventory(path); });
    if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Release the stuck reader so the test ends, then fail.
        int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
        // The future from std::async blocks in its destructor anyway; waiting here makes sure the
        // reader is done before the test fails.
        pending.wait();
        FAIL() << "read_inventory waited for a writer";
    }
    EXPECT_EQ(pending.get().error(), path.string() + ": inventory is not valid JSON: EOF while parsing a value at line 1 column 0");
}

// Only kind is required; the comparison expects every other member at the value a
// default-constructed Inventory holds.
TEST(ReadInventory, OnlyKindGivesDefaultsEverywhere) {
    test::TempDir dir;
    auto inventory = read_inventory(file_with(dir, R"({"kind": "ov-offline-inventory"})"));
    ASSERT_TRUE(inventory) << inventory.error();
    EXPECT_EQ(*inventory, (Inventory{.kind = "ov-offline-inventory"}));
}

// Covers every accepted shape: an image as an object, with its unknown "size" ignored, as an
// object with only ref, and as a three-element array, plus an unknown top-level member whose
// nested value is skipped.
TEST(ReadInventory, ReadsEveryMemberAndSkipsUnknownOnes) {
    test::TempDir dir;
    auto inventory = read_inventory(file_with(dir, R"({
        "schema_version": 1,
        "kind": "ov-offline-inventory",
        "generated_at": "2026-01-02T03:04:05Z",
        "version": "2.3.1",
        "compose_profiles": ["analytics"],
        "effective_profiles": ["analytics", "storage"],
        "preferences": {"storage": true, "telemetry": false, "storage": false},
        "images": [
            {"ref": "ov/api:2.3.1", "repo_digests": ["ov/api@sha256:aa"], "id": "sha256:11", "size": 3},
            {"ref": "ov/web@sha256:bb"},
            ["ov/db:1", [], "sha256:22"]
        ],
        "hostname": {"nested": [true]}
    })"));
    ASSERT_TRUE(inventory) << inventory.error();
    EXPECT_EQ(inventory->schema_version, 1u);
    EXPECT_EQ(inventory->generated_at, "2026-01-02T03:04:05Z");
    EXPECT_EQ(inventory->version, "2.3.1");
    EXPECT_EQ(inventory->compose_profiles, std::vector<std::string>{"analytics"});
    EXPECT_EQ(inventory->effective_profiles, (std::vector<std::string>{"analytics", "storage"}));
    // A repeated preference keeps its last value.
    EXPECT_EQ(inventory->preferences, (std::map<std::string, bool>{{"storage", false}, {"telemetry", false}}));
    // Only ref, repo digests and id are kept; the first image's size does not appear, and the
    // second image's missing digests and id come back empty.
    EXPECT_EQ(inventory->images, (std::vector<InventoryImage>{
                                     {"ov/api:2.3.1", {"ov/api@sha256:aa"}, "sha256:11"},
                                     {"ov/web@sha256:bb", {}, ""},
                                     {"ov/db:1", {}, "sha256:22"},
                                 }));
}

// Pairs with the row of kLimit + 1 bytes to fix the boundary: exactly 16777216 bytes is still
// accepted.
TEST(ReadInventory, AcceptsAFileOfExactlyTheLimit) {
    test::TempDir dir;
    std::string content = R"({"kind": "ov-offline-inventory", "version": "9"})";
    // Pads with spaces up to the limit; whitespace after the JSON value is accepted, so only the
    // length changes.
    content.resize(kLimit, ' ');
    auto inventory = read_inventory(file_with(dir, content));
    ASSERT_TRUE(inventory) << inventory.error();
    EXPECT_EQ(inventory->version, "9");
}

}  // namespace
}  // namespace baydock::bundle
