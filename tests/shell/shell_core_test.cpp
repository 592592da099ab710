// The parts of the desktop shell that need no window: the compiled-in page, the
// request check, the invoke key, paths, versions, the shell context and the check of
// the page's store.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>

#include <fmt/format.h>

#include "main/commands/request_limit.hpp"
#include "main/shell/bridge_script.hpp"
#include "main/shell/embedded_files.hpp"
#include "main/shell/invoke_key.hpp"
#include "main/shell/page_request.hpp"
#include "main/shell/page_store.hpp"
#include "main/shell/semver.hpp"
#include "main/shell/shell_context.hpp"
#include "main/shell/shell_paths.hpp"
#include "support/test_support.hpp"

namespace baydock::shell {
namespace {

// Reads the whole file as raw bytes. A missing or unreadable file yields an empty string rather
// than an error, so a comparison against it simply fails.
std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Checks the packed table against the page folder in both directions. Every regular file on disk
// must appear in the table, and every table entry must unpack to the same bytes as its file.
TEST(CompiledPage, HoldsEveryFileOfThePageFolderWithItsBytesAndType) {
    const std::filesystem::path root = BAYDOCK_PAGE_DIR;
    std::set<std::string> on_disk;
    // Keys are made to look like table paths: a leading slash plus the path relative to the root,
    // with forward slashes. For example, root/assets/app.js becomes "/assets/app.js".
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.is_regular_file()) on_disk.insert("/" + std::filesystem::relative(entry.path(), root).generic_string());
    std::set<std::string> packed;
    // For each packed entry, the bytes are compared with the file found by removing the entry's
    // leading slash and resolving the rest under the root.
    for (const auto& file : generated::page_files()) {
        packed.insert(std::string(file.path));
        SCOPED_TRACE(std::string(file.path));
        auto bytes = unpack(file);
        ASSERT_TRUE(bytes) << bytes.error();
        EXPECT_EQ(*bytes, file_bytes(root / std::filesystem::path(std::string(file.path)).relative_path()));
        // Allows up to 16 bytes of overhead, so a file that compresses badly still passes.
        EXPECT_LE(file.packed_size, file.size + 16);  // stored compressed, not raw
    }
    // Set equality fails on extra or missing files in either place, not just on differing
    // contents.
    EXPECT_EQ(packed, on_disk);
    ASSERT_TRUE(packed.contains("/index.html"));
}

// Fixed rows cover the page root and edge cases. They show that "" and "/" both serve the index,
// that a query and fragment are ignored, and that a climb out of the folder or a case change gives
// 404.
TEST(CompiledPage, AnswersPathsWithTheirContentTypeAndUnknownPathsWith404) {
    auto table = generated::page_files();
    struct Row {
        std::string path;
        unsigned status;
        std::string type;
    };
    // These rows are extended below with one row for every packed file that has a known extension,
    // so the check follows whatever file names the page build produced.
    std::vector<Row> rows = {
        {"/", 200, "text/html; charset=utf-8"},
        {"", 200, "text/html; charset=utf-8"},
        {"/index.html", 200, "text/html; charset=utf-8"},
        {"/index.html?lang=fr#top", 200, "text/html; charset=utf-8"},
        {"/assets/missing.js", 404, "text/plain; charset=utf-8"},
        {"/../index.html", 404, "text/plain; charset=utf-8"},
        {"/INDEX.HTML", 404, "text/plain; charset=utf-8"},
    };
    // Every file of the page by its ending, whatever names the page build gave them.
    const std::map<std::string, std::string> types = {
        {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},   {".png", "image/png"},
        {".svg", "image/svg+xml"},             {".json", "application/json"},
    };
    std::string asset;
    for (const auto& file : table) {
        const std::string path(file.path);
        auto type = types.find(std::filesystem::path(path).extension().string());
        // Files with an extension missing from the map are skipped rather than guessed at.
        if (type == types.end()) continue;
        rows.push_back({path, 200, type->second});
        // Only the first asset gets the encoded variant. Index 8 is the first character after
        // "/assets/", which is 8 characters long. For "/assets/app.js", the row asks for
        // "/assets/%61pp.js".
        if (asset.empty() && path.starts_with("/assets/")) {
            asset = path;
            // A percent-encoded letter names the same file.
            rows.push_back({fmt::format("/assets/%{:02X}{}", static_cast<unsigned char>(path[8]), path.substr(9)), 200,
                            type->second});
        }
    }
    // Without an asset, the percent-decoding row would never be built and the test would pass
    // while checking less.
    ASSERT_FALSE(asset.empty()) << "the page has no assets";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        auto response = page_response(table, row.path);
        EXPECT_EQ(response.status, row.status);
        EXPECT_EQ(response.content_type, row.type);
        // A 404 must carry the fixed plain-text body as well as the status and content type.
        if (row.status == 404) {
            EXPECT_EQ(response.body, "404 Not Found\n");
        }
    }
}

// The policy string is compared whole, so any change to a directive's order or spelling breaks the
// first check.
TEST(CompiledPage, PolicyAllowsOnlyTheProgramAndTheAnalyticsOriginForConnections) {
    EXPECT_EQ(content_security_policy("ovapp://localhost", "https://a.example"),
              "default-src 'none'; script-src ovapp://localhost; style-src ovapp://localhost; img-src ovapp://localhost; "
              "font-src ovapp://localhost; connect-src ovapp://localhost https://a.example; manifest-src "
              "ovapp://localhost; media-src ovapp://localhost; frame-src 'none'; object-src 'none'; worker-src 'none'; "
              "base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    // With an empty second origin, connect-src lists only the program's origin and is closed by
    // the semicolon right after it, with no trailing space or empty entry.
    EXPECT_NE(content_security_policy("ovapp://localhost", "").find("connect-src ovapp://localhost;"),
              std::string::npos);
}

// Each shell resource must be in the shell table and match its source file. The bridge script is
// compared with its file under ui/bridge, while each icon is compared with the file found by
// removing its leading slash, relative to the source folder.
TEST(ShellResources, CarryTheBridgeAndTheWindowIcons) {
    auto table = generated::shell_files();
    for (const char* path : {"/bridge-core.js", "/icons/32x32.png", "/icons/128x128.png", "/icons/128x128@2x.png"}) {
        SCOPED_TRACE(path);
        const EmbeddedFile* file = find_file(table, path);
        ASSERT_NE(file, nullptr);
        auto bytes = unpack(*file);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(*bytes, file_bytes(std::filesystem::path(BAYDOCK_SOURCE_DIR) /
                                     (std::string(path) == "/bridge-core.js" ? std::string("ui/bridge/bridge-core.js")
                                                                             : std::string(path).substr(1))));
    }
}

// A 32-character result in lowercase hex is 128 bits. Two calls differing shows the key is not a
// constant.
TEST(InvokeKey, Is128RandomBitsInHexAndNewEachTime) {
    auto a = make_invoke_key();
    auto b = make_invoke_key();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 32u);
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(*a, *b);
    EXPECT_TRUE(invoke_key_matches(*a, *a));
    EXPECT_FALSE(invoke_key_matches(*a, *b));
    // A 31-character prefix of the key is refused, so a length mismatch never counts as a match.
    EXPECT_FALSE(invoke_key_matches(*a, a->substr(0, 31)));
    // Two empty keys are refused even though they are equal, so an empty key can never open the
    // bridge.
    EXPECT_FALSE(invoke_key_matches("", ""));
}

// Passes a bridge-core source that ends in a line comment. The script must add a newline after it,
// or the call that follows would be swallowed by that comment.
TEST(BridgeScript, CallsBridgeCoreWithTheHandlerAndTheKey) {
    std::string script = bridge_script("(function (post, key) {}) // trailing comment", "00ff");
    EXPECT_NE(script.find("(function (post, key) {}) // trailing comment\n"), std::string::npos);
    // The generated call passes a post wrapper and the key as a quoted string literal.
    EXPECT_NE(script.find("((request) => post(request), \"00ff\")"), std::string::npos);
    EXPECT_NE(script.find("window.webkit.messageHandlers.ov"), std::string::npos);
}

// Each row is either accepted, with the command read as "greet" and args as an object, or refused
// with exactly the message given.
TEST(PageRequest, IsCheckedForSizeFormAndKeyBeforeItsCommandCounts) {
    const std::string key = "0123456789abcdef0123456789abcdef";
    struct Row {
        std::string name;
        std::string text;
        std::string error;  // empty: accepted
    } rows[] = {
        {"a keyed call", fmt::format(R"({{"key":"{}","id":1,"command":"greet","args":{{"name":"Ada"}}}})", key), ""},
        {"no args reads as an empty object", fmt::format(R"({{"key":"{}","command":"greet"}})", key), ""},
        {"no key", R"({"id":1,"command":"greet","args":{}})", kKeyRefusal},
        {"another key", R"({"key":"0123456789abcdef0123456789abcdee","command":"greet"})", kKeyRefusal},
        {"a key of another type", R"({"key":1,"command":"greet"})", kKeyRefusal},
        {"no key and no command", R"({})", kKeyRefusal},
        {"not an object", "[1]", "a request must be a JSON object"},
        {"args not an object", fmt::format(R"({{"key":"{}","command":"greet","args":[1]}})", key),
         "the args of greet must be a JSON object"},
        {"no command", fmt::format(R"({{"key":"{}"}})", key), "a request needs a command name"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A row counts as refused only when the error text matches exactly. Order shows in the
        // rows: "{}" fails on the key before the missing command, while "[1]" fails on its shape
        // before any key is looked for.
        auto request = read_page_request(row.text, key);
        if (row.error.empty()) {
            ASSERT_TRUE(request) << request.error();
            EXPECT_EQ(request->command, "greet");
            EXPECT_EQ(request->args.kind(), common::json::Kind::object);
        } else {
            ASSERT_FALSE(request);
            EXPECT_EQ(request.error(), row.error);
        }
    }
    // Malformed JSON gets a fixed prefix followed by the parser's own message, so only the prefix
    // is checked.
    auto not_json = read_page_request("{", key);
    ASSERT_FALSE(not_json);
    EXPECT_TRUE(not_json.error().starts_with("the request is not JSON: ")) << not_json.error();

    // The args string alone is kMaxRequestBytes long, so the whole text goes over the limit even
    // though the key is valid. The refusal must be the shared request-size message for that exact
    // length.
    std::string big = fmt::format(R"({{"key":"{}","command":"greet","args":{{"name":"{}"}}}})", key,
                                  std::string(commands::kMaxRequestBytes, 'a'));
    auto refused = read_page_request(big, key);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), *commands::request_size_error(big.size()));
}

// Rows show the join rules: a trailing slash is not doubled, empty parts are skipped, a later
// absolute part discards everything before it, and a single part is returned as it is.
TEST(ShellPaths, JoinsLikeExtendingAPath) {
    struct Row {
        std::vector<std::string> parts;
        std::string joined;
    } rows[] = {
        {{"/home/ada/Downloads", "orvane-build"}, "/home/ada/Downloads/orvane-build"},
        {{"/home/ada/Downloads/", "orvane-offline.iso"}, "/home/ada/Downloads/orvane-offline.iso"},
        {{"a", "", "b"}, "a/b"},
        {{"a", "/etc"}, "/etc"},
        {{"relative"}, "relative"},
    };
    for (const auto& row : rows) {
        auto joined = join_paths(row.parts);
        ASSERT_TRUE(joined);
        EXPECT_EQ(*joined, row.joined);
    }
    // An empty list is an error rather than an empty path.
    EXPECT_FALSE(join_paths({}));
}

TEST(Semver, OrdersVersionsAsSemverDoes) {
    // Each is strictly older than the next.
    const char* ordered[] = {"0.1.7",       "0.1.8-alpha", "0.1.8-alpha.1", "0.1.8-alpha.beta", "0.1.8-beta.2",
                             "0.1.8-beta.11", "0.1.8-rc.1", "0.1.8",         "0.1.9",            "0.2.0",
                             "0.10.0",      "1.0.0"};
    // Checks each adjacent pair in both directions. This covers pre-release below release, numeric
    // identifiers compared as numbers (beta.2 before beta.11), numeric before alphanumeric
    // (alpha.1 before alpha.beta), and a shorter identifier list first.
    for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
        SCOPED_TRACE(fmt::format("{} < {}", ordered[i], ordered[i + 1]));
        auto a = parse_semver(ordered[i]);
        auto b = parse_semver(ordered[i + 1]);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(compare(*a, *b), std::strong_ordering::less);
        EXPECT_EQ(compare(*b, *a), std::strong_ordering::greater);
    }
    // Build metadata after "+" is ignored when comparing but kept in text(), so the version prints
    // as it was written.
    auto built = parse_semver("0.1.8+build.5");
    ASSERT_TRUE(built);
    EXPECT_EQ(compare(*built, *parse_semver("0.1.8")), std::strong_ordering::equal);
    EXPECT_EQ(built->text(), "0.1.8+build.5");
    // Refused forms include missing or extra parts, a leading "v", leading zeros in numbers and
    // pre-release numbers, empty pre-release or build parts, and an empty identifier between dots.
    // Each gives the same message quoting the input.
    for (const char* bad : {"", "0.1", "0.1.8.1", "v0.1.8", "01.1.8", "0.1.8-", "0.1.8-01", "0.1.8+", "0.1.x", "0.1.8-a..b"}) {
        SCOPED_TRACE(bad);
        auto v = parse_semver(bad);
        ASSERT_FALSE(v);
        EXPECT_EQ(v.error(), fmt::format("`{}` is not a semantic version (MAJOR.MINOR.PATCH)", bad));
    }
}

TEST(ShellContext, NamesIconsThatExistAndCarriesThePage) {
    ShellContext context = build_shell_context();
    ASSERT_FALSE(context.icons.empty());
    // Icon names are relative to the source folder, and each must be a regular file there.
    for (const auto& icon : context.icons)
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(BAYDOCK_SOURCE_DIR) / icon)) << icon;
    // The context's page holds as many files as the compiled page table.
    EXPECT_EQ(context.page.size(), generated::page_files().size());
}

// A store as WebKit writes it: its table and `rows` items, in WAL mode (as WebKit keeps
// it), left with its -wal file when `keep_wal` is set.
void make_store(const std::filesystem::path& path, int rows, bool keep_wal = false) {
    // The connection is closed at the end whether or not keep_wal is set, so the main database
    // file exists afterwards.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // The key column replaces an old row on a duplicate key, while an empty value makes the insert
    // fail.
    std::string sql =
        "PRAGMA journal_mode=WAL; CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB NOT NULL "
        "ON CONFLICT FAIL);";
    // Each row holds 600 random bytes, so 40 rows make a file well over 12000 bytes, which the
    // damage case below relies on.
    for (int i = 0; i < rows; ++i) sql += fmt::format("INSERT INTO ItemTable VALUES ('key-{0}', randomblob(600));", i);
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    if (keep_wal) {
        // Closed without its checkpoint: the last write stays in the -wal file, as a
        // program that ended mid-way leaves it.
        sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        // This insert comes after the checkpoint is turned off, so it reaches only the -wal file
        // and the main file lacks it.
        ASSERT_EQ(sqlite3_exec(db, "INSERT INTO ItemTable VALUES ('late', 'x');", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    sqlite3_close(db);
}

// Each row builds its store in a fresh temporary folder, runs the check, and then checks either
// that nothing changed or that the store was moved aside with an explanation.
TEST(PageStore, LeavesASoundStoreAndMovesADamagedOneAsideSayingWhy) {
    const std::string name = kPageStoreFile;
    struct Row {
        std::string what;
        std::function<void(const std::filesystem::path&)> make;
        std::string damage;  // "" for a store that is left alone
    };
    // An empty damage marks a store that must be left alone, "*" accepts any one-line reason from
    // SQLite, and any other text must match the reason exactly.
    const Row rows[] = {
        {"no store yet", [](const std::filesystem::path&) {}, ""},
        {"an empty file", [](const std::filesystem::path& p) { test::write_text(p, ""); }, ""},
        {"a sound store", [](const std::filesystem::path& p) { make_store(p, 40); }, ""},
        {"a sound store with its journal",
         [](const std::filesystem::path& p) {
             make_store(p, 40, true);
             ASSERT_TRUE(std::filesystem::exists(p.string() + "-wal"));
         },
         ""},
        {"bytes that are no database",
         [](const std::filesystem::path& p) { test::write_text(p, std::string(5000, '\x5a')); },
         "file is not a database"},
        // A real store whose pages were overwritten in the middle: the header still reads.
        {"a store damaged inside",
         [](const std::filesystem::path& p) {
             make_store(p, 40);
             std::string bytes = test::read_text(p);
             ASSERT_GT(bytes.size(), 12000u);
             // Overwrites bytes 4096 to 12287 with a pattern. The first 4096 bytes, SQLite's
             // default page size, keep the header, while the pages after them become garbage.
             for (size_t i = 4096; i < 12288 && i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
             test::write_text(p, bytes);
         },
         "*"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        test::TempDir dir("bd-store");
        const auto store = dir / name;
        row.make(store);
        // The store's bytes are recorded before the check so both outcomes can compare against
        // them.
        const bool existed = std::filesystem::exists(store);
        const std::string before = existed ? test::read_text(store) : "";
        // An older damaged copy is replaced by the newer.
        test::write_text(dir / (name + ".damaged"), "older");

        // A result is returned only when the store was judged damaged and moved aside. No result
        // means the store was left in place.
        auto found = check_page_store(dir.path());
        if (row.damage.empty()) {
            // found->text is read only when the expectation fails, which is when a result exists.
            EXPECT_FALSE(found) << found->text;
            EXPECT_EQ(std::filesystem::exists(store), existed);
            if (existed) {
                EXPECT_EQ(test::read_text(store), before) << "the check only reads";
            }
            // For a store that is left alone, the older .damaged file must also stay as it was.
            EXPECT_EQ(test::read_text(dir / (name + ".damaged")), "older");
            continue;
        }
        ASSERT_TRUE(found);
        // The damaged store is gone from its name and its exact bytes now sit in the .damaged
        // file, replacing the older copy.
        EXPECT_FALSE(std::filesystem::exists(store));
        EXPECT_EQ(test::read_text(dir / (name + ".damaged")), before) << "the damaged bytes are kept";
        const std::string start = fmt::format("{} could not be read (", store.string());
        const std::string end = fmt::format("); it was kept as {}.damaged", store.string());
        EXPECT_TRUE(found->text.starts_with(start) && found->text.ends_with(end)) << found->text;
        // Cuts the reason out from between the fixed start and end of the message. For example, "…
        // could not be read (file is not a database); it was kept as …" gives "file is not a
        // database".
        const std::string why = found->text.substr(start.size(), found->text.size() - start.size() - end.size());
        if (row.damage != "*") {
            EXPECT_EQ(why, row.damage);
        } else {
            // SQLite's own account of the damage, on one line.
            EXPECT_FALSE(why.empty());
            EXPECT_EQ(why.find('\n'), std::string::npos) << why;
        }

    }
}

// A damaged store with -wal and -shm files beside it leaves exactly three files. All three are
// renamed with the .damaged suffix, so no journal is left behind to be paired with a new store.
TEST(PageStore, TakesADamagedStoresJournalWithIt) {
    test::TempDir dir("bd-store");
    const auto store = dir / kPageStoreFile;
    test::write_text(store, std::string(3000, '\x01'));
    test::write_text(dir / (std::string(kPageStoreFile) + "-wal"), "wal");
    test::write_text(dir / (std::string(kPageStoreFile) + "-shm"), "shm");
    ASSERT_TRUE(check_page_store(dir.path()));
    // Lists every name left in the folder, so any file that was not moved or renamed shows up as
    // extra.
    std::set<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) left.insert(entry.path().filename().string());
    const std::string kept = std::string(kPageStoreFile) + ".damaged";
    EXPECT_EQ(left, (std::set<std::string>{kept, kept + "-wal", kept + "-shm"}));
}

}  // namespace
}  // namespace baydock::shell
