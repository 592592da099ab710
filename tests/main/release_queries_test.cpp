/*
 * These tests drive the "query_releases" and "list_profiles" commands through a CommandHarness
 * whose OV_RELEASE_BASE_URL points at a local ReleaseServer. The server serves fixed bodies with a
 * chosen status, charset, chunking, delay or truncation, and it logs every request. query_releases
 * rows compare both the answer text and the exact requests the call added to that log, which pins
 * down which network steps ran as well as the result. Archives are built with the system tar, so
 * entry order and names are exactly as listed. is_bundle_compose_entry is also tested directly,
 * and one test without a server checks each step's error prefix when connections are refused.
 */
#include "main/commands/release_queries.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "common/process.hpp"
#include "main/harness/harness_client.hpp"
#include "support/release_server.hpp"
#include "support/test_support.hpp"

namespace baydock::commands {
namespace {

using test::answer_text;
using test::CommandHarness;
using test::Json;
using test::PathSwitches;
using test::ReleaseServer;
using test::TempDir;
using namespace std::chrono_literals;

// Every rejected version text is reported as "err: Version `text`" followed by this suffix, and
// the rows build their expected messages that way.
const std::string NOT_A_VERSION = " is not a release version (letters, digits and . _ @ + - only)";

// Turns the server's request log into "METHOD path" strings, the form the rows' expected request
// lists use.
std::vector<std::string> request_lines(const ReleaseServer& server) {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.method + " " + r.path);
    return out;
}

// A tar archive (gzip-compressed unless told) whose entries come in the order given,
// each named exactly as given ("./docker-compose.yml" keeps its "./").
std::string make_archive(const std::vector<std::pair<std::string, std::string>>& entries, bool gzip = true) {
    // Files go under tree/ and tar runs with -C on that folder, so each archive entry name is
    // exactly the name given in `entries`.
    TempDir dir("bd-ar");
    std::vector<std::string> argv = {"tar", gzip ? "-czf" : "-cf", (dir / "out.tar").string(), "-C",
                                     (dir / "tree").string()};
    for (const auto& [name, content] : entries) {
        // lexically_normal gives the file on disk a clean path ("./docker-compose.yml" becomes
        // "docker-compose.yml"), while the argument added below keeps the name as given for tar.
        test::write_text(dir / "tree" / std::filesystem::path(name).lexically_normal(), content);
        argv.push_back(name);
    }
    // If the process cannot start, the message carries the launch error; if tar exits with a
    // failure, it carries tar's stderr.
    auto run = common::run_process({.argv = argv});
    if (!run || !run->status.success()) throw std::runtime_error("tar failed: " + (run ? run->stderr_bytes : run.error()));
    return test::read_text(dir / "out.tar");
}

// Random bytes hardly compress, so an archive padded with them stays about this large after gzip,
// and a truncation point such as 200000 bytes then falls where the test intends.
std::string random_bytes(size_t n) {
    std::ifstream in("/dev/urandom", std::ios::binary);
    std::string bytes(n, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(n));
    return bytes;
}

// Three services: one without profiles, one listing " reports " with blanks and analytics, and one
// listing storage. The expected answer ["analytics","reports","storage"] shows that profiles come
// back trimmed and sorted, and that a service without profiles adds nothing.
const std::string COMPOSE = R"(services:
  app:
    image: registry.example/app:1
  reports:
    image: registry.example/reports:1
    profiles: [" reports ", analytics]
  seaweedfs:
    image: registry.example/seaweedfs:1
    profiles: [storage]
)";

// A one-service compose file with a single named profile, so a row can tell which of two compose
// files was read.
std::string compose_with_profile(const std::string& profile) {
    return fmt::format("services:\n  s:\n    image: x/s:1\n    profiles: [{}]\n", profile);
}

// server is declared before harness, and members are initialised in declaration order, so
// base_url() is ready when harness is built. The URL is given a trailing "/".
struct Queries : ::testing::Test {
    ReleaseServer server;
    CommandHarness harness{{{"OV_RELEASE_BASE_URL", server.base_url() + "/"}}};

    // Stores the bytes at the archive path that both the HEAD probe and the list_profiles download
    // use for that version.
    void put_archive(const std::string& version, const std::string& bytes) {
        server.put(fmt::format("/releases/{}/orvane-bundle-{}.tar.gz", version, version), bytes);
    }
};

TEST_F(Queries, QueryReleasesAnswersEachChannelWithOneVersion) {
    server.put("/latest-stable.txt", "1.4.2\n");
    // The command has to strip the byte-order mark, the blanks and the CR LF to get "2.0.1".
    server.put("/latest.txt", "\xEF\xBB\xBF 2.0.1 \r\n");  // a byte-order mark goes first
    // An explicit length is needed because the UTF-16LE text has a zero byte after each character:
    // "3.0-b1" is 6 characters times 2 bytes, which gives 12.
    server.put("/latest-beta.txt", std::string("3\0.\0" "0\0-\0b\0" "1\0", 12));
    // The reply's header names utf-16le, and the command must decode the body by that charset to
    // get "3.0-b1".
    server.set("/latest-beta.txt", {.content_type = "text/plain", .charset = "utf-16le"});
    server.put("/latest-dev.txt", " \n\t ");
    server.put("/releases/1.4.2/orvane-bundle-1.4.2.tar.gz", "archive");
    server.put("/releases/1.5.0-rc2/orvane-bundle-1.5.0-rc2.tar.gz", "archive");
    // The dist-tag's version is trimmed to "1.5.0-rc2" before the HEAD probe on that release's
    // archive.
    server.put("/dist-tags/stable@rc.json", R"({"channel":"stable","version":" 1.5.0-rc2 "})");
    // The dist-tag names a path, so the version rule has to reject it after the JSON is fetched
    // and before any probe.
    server.put("/dist-tags/beta@rc.json", R"({"version":"../../etc/passwd-rc"})");
    server.put("/releases/Broken/orvane-bundle-Broken.tar.gz", "archive");
    // This archive exists but answers 500, so the probe's error carries that status.
    server.set("/releases/Broken/orvane-bundle-Broken.tar.gz", {.status = 500});

    struct Row {
        const char* name;
        Json args;
        std::string answer;
        std::vector<std::string> requests;
    };
    // A channel name is recognised only in lower case, with blanks trimmed: "Stable" is treated as
    // a version and probed with HEAD, while " stable@rc" still resolves through its dist-tag. Text
    // that is not a channel is checked against the version rule before any request. When a proxy
    // is given, it is validated before anything else, and a blank proxy counts as none.
    const Row rows[] = {
        {"stable pointer, no further request", {{"channel", "stable"}}, R"(ok: ["1.4.2"])",
         {"GET /latest-stable.txt"}},
        {"pointer with a byte-order mark and blanks", {{"channel", "latest"}}, R"(ok: ["2.0.1"])",
         {"GET /latest.txt"}},
        {"pointer in the charset its reply names", {{"channel", "beta"}}, R"(ok: ["3.0-b1"])",
         {"GET /latest-beta.txt"}},
        {"blank pointer", {{"channel", "dev"}}, "err: Version text was empty", {"GET /latest-dev.txt"}},
        {"a capital letter makes it a version", {{"channel", "Stable"}},
         "err: Version Stable not found or inaccessible (HTTP 404 Not Found)",
         {"HEAD /releases/Stable/orvane-bundle-Stable.tar.gz"}},
        {"a version with blanks around it", {{"channel", " 1.4.2 "}}, R"(ok: ["1.4.2"])",
         {"HEAD /releases/1.4.2/orvane-bundle-1.4.2.tar.gz"}},
        {"an rc channel answers the resolved version", {{"channel", " stable@rc"}}, R"(ok: ["1.5.0-rc2"])",
         {"GET /dist-tags/stable@rc.json", "HEAD /releases/1.5.0-rc2/orvane-bundle-1.5.0-rc2.tar.gz"}},
        {"a dist tag naming a path is refused before use", {{"channel", "beta@rc"}},
         "err: Version `../../etc/passwd-rc`" + NOT_A_VERSION, {"GET /dist-tags/beta@rc.json"}},
        {"a channel text that is a path is refused before any request", {{"channel", "1.4/../../x"}},
         "err: Version `1.4/../../x`" + NOT_A_VERSION, {}},
        {"server error on the probe", {{"channel", "Broken"}},
         "err: Version Broken not found or inaccessible (HTTP 500 Internal Server Error)",
         {"HEAD /releases/Broken/orvane-bundle-Broken.tar.gz"}},
        {"custom version", {{"channel", "custom"}, {"customVersion", "1.4.2"}}, R"(ok: ["1.4.2"])",
         {"HEAD /releases/1.4.2/orvane-bundle-1.4.2.tar.gz"}},
        {"custom without a version", {{"channel", "custom"}}, "err: No custom version string provided", {}},
        {"custom with null", {{"channel", "custom"}, {"customVersion", nullptr}},
         "err: No custom version string provided", {}},
        {"custom blank", {{"channel", "custom"}, {"customVersion", " \u00a0 "}},
         "err: Version string cannot be empty", {}},
        {"blank channel", {{"channel", "  "}}, "err: Version string cannot be empty", {}},
        {"custom with a blank inside", {{"channel", "custom"}, {"customVersion", "1.4 2"}},
         "err: Version `1.4 2`" + NOT_A_VERSION, {}},
        {"the proxy is checked first", {{"channel", "stable"}, {"proxy", "ftp://proxy.example"}},
         "err: Invalid proxy URL: `ftp://proxy.example`: the scheme `ftp` is not http or https", {}},
        {"a blank proxy is no proxy", {{"channel", "stable"}, {"proxy", "   "}}, R"(ok: ["1.4.2"])",
         {"GET /latest-stable.txt"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The server's log keeps growing across rows. Only the requests from this index on belong
        // to the current row: with 5 logged before the call, the slice starts at index 5.
        size_t before = server.requests().size();
        EXPECT_EQ(answer_text(harness.call("query_releases", row.args)), row.answer);
        auto all = request_lines(server);
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), row.requests);
    }
}

// The HTML maintenance page fails the version rule. "2.0@rc" passes it and is returned as it
// stands: a pointer's text is never resolved as a dist-tag, and the empty request list checked
// below proves it.
TEST_F(Queries, APointerThatIsNotAVersionIsRefused) {
    server.put("/latest-stable.txt", "<html><body>Maintenance</body></html>\n");
    server.put("/latest.txt", "2.0@rc\n");  // a pointer is taken as it is, never resolved
    EXPECT_EQ(answer_text(harness.call("query_releases", {{"channel", "stable"}})),
              "err: Version `<html><body>Maintenance</body></html>`" + NOT_A_VERSION);
    EXPECT_EQ(answer_text(harness.call("query_releases", {{"channel", "latest"}})), R"(ok: ["2.0@rc"])");
    EXPECT_EQ(server.requests_for("/dist-tags/2.0@rc.json").size(), 0u);
}

// Nothing is stored for /latest-dev.txt, so the server's 404 comes back with its reason phrase.
TEST_F(Queries, ADevPointerThatIsMissingGivesTheStatus) {
    EXPECT_EQ(answer_text(harness.call("query_releases", {{"channel", "dev"}})),
              "err: Server returned error status: 404 Not Found");
}

// Both commands are sent before any answer is awaited. The slow reply is dripped out in 2-byte
// chunks, so the fast one should finish first. Output order "fast" then "slow" shows the second
// call was not queued behind the first.
TEST_F(Queries, CallsMadeAtOnceRunSideBySideAndAreEachAnswered) {
    server.put("/latest-stable.txt", "1.4.2\n");
    server.set("/latest-stable.txt", {.chunk_size = 2, .delay_seconds = 0.7});  // about 1.4 s
    server.put("/latest-beta.txt", "2.0.0-beta\n");
    harness.send(Json{{"id", "slow"}, {"cmd", "query_releases"}, {"args", {{"channel", "stable"}}}});
    harness.send(Json{{"id", "fast"}, {"cmd", "query_releases"}, {"args", {{"channel", "beta"}}}});
    EXPECT_EQ(answer_text(harness.wait_answer("slow")), R"(ok: ["1.4.2"])");
    EXPECT_EQ(answer_text(harness.wait_answer("fast")), R"(ok: ["2.0.0-beta"])");
    std::vector<std::string> order;
    // Each output line is a JSON object carrying the id of the call it answers.
    for (const auto& line : harness.lines()) order.push_back(Json::parse(line)["id"]);
    EXPECT_EQ(order, (std::vector<std::string>{"fast", "slow"}));
}

// A listener that refuses every connection. Each of the four steps (pointer GET, version probe,
// archive download, dist-tag fetch) has to name itself in its error. Only the prefixes are
// compared, because the system's error text follows them.
TEST(QueriesWithoutServer, RequestsThatGetNoResponseNameTheirStep) {
    test::SilentListener refusing(test::SilentListener::Mode::refuses);
    const std::string base = refusing.url("");
    CommandHarness harness({{"OV_RELEASE_BASE_URL", base}});
    auto pointer = answer_text(harness.call("query_releases", {{"channel", "stable"}}));
    EXPECT_TRUE(pointer.starts_with("err: Failed to send query request: ")) << pointer;
    auto probe = answer_text(harness.call("query_releases", {{"channel", "1.4.2"}}));
    EXPECT_TRUE(probe.starts_with("err: Connection error: ")) << probe;
    auto archive = answer_text(harness.call("list_profiles", {{"version", "1.4.2"}}));
    EXPECT_TRUE(archive.starts_with("err: Failed to download bundle for profile discovery: ")) << archive;
    auto tag = answer_text(harness.call("list_profiles", {{"version", "stable@rc"}}));
    EXPECT_TRUE(tag.starts_with("err: Failed to fetch dist-tag URL: ")) << tag;
}

TEST_F(Queries, ListProfilesReadsTheFirstComposeFileAtMostOneFolderDeep) {
    struct Row {
        const char* name;
        std::vector<std::pair<std::string, std::string>> entries;
        std::string answer;
    };
    // "./" counts as no folder, so "./release/docker-compose.yml" is two folders deep. Among
    // matches the first entry in the archive wins. The size row holds the 14 bytes of "services:
    // {}\n#" plus 16 << 20 spaces: 16777216 + 14 = 16777230, which is 14 bytes over the limit.
    const Row rows[] = {
        {"at the top with ./", {{"README", "x"}, {"./docker-compose.yml", COMPOSE}},
         R"(ok: ["analytics","reports","storage"])"},
        {"in one folder", {{"bundle/docker-compose.yml", COMPOSE}}, R"(ok: ["analytics","reports","storage"])"},
        {"two folders deep", {{"a/b/docker-compose.yml", COMPOSE}},
         "err: docker-compose.yml not found in release bundle"},
        {"./ and one folder is too deep", {{"./release/docker-compose.yml", COMPOSE}},
         "err: docker-compose.yml not found in release bundle"},
        {"the first match wins, folder first",
         {{"release/docker-compose.yml", compose_with_profile("first")},
          {"docker-compose.yml", compose_with_profile("second")}},
         R"(ok: ["first"])"},
        {"the first match wins, top first",
         {{"docker-compose.yml", compose_with_profile("second")},
          {"release/docker-compose.yml", compose_with_profile("first")}},
         R"(ok: ["second"])"},
        {"a similar name does not match", {{"docker-compose.yml.bak", COMPOSE}},
         "err: docker-compose.yml not found in release bundle"},
        {"services without profiles", {{"docker-compose.yml", "services:\n  app:\n    image: x/app:1\n"}},
         "ok: []"},
        {"not UTF-8", {{"docker-compose.yml", "services: {}\n# \xFF\n"}},
         "err: Failed to read docker-compose.yml from bundle: stream did not contain valid UTF-8"},
        {"a lone comma", {{"docker-compose.yml", ","}},
         "err: Failed to parse docker-compose.yml: did not find expected node content at line 1 column 1 (while "
         "parsing a block node at line 1 column 1)"},
        {"larger than any compose file", {{"docker-compose.yml", "services: {}\n#" + std::string(16 << 20, ' ')}},
         "err: Failed to read docker-compose.yml from bundle: docker-compose.yml is 16777230 bytes, larger than the "
         "16777216 bytes a bundle file may have"},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets its own version, 1.0.0, 1.0.1 and so on, so it is stored at its own path
        // and never reads an earlier row's archive.
        std::string version = fmt::format("1.0.{}", n++);
        put_archive(version, make_archive(row.entries));
        EXPECT_EQ(answer_text(harness.call("list_profiles", {{"version", version}})), row.answer);
    }
}

TEST_F(Queries, ListProfilesNamesWhatWentWrongWithTheArchive) {
    // An uncompressed tar has to fail at the gzip header.
    put_archive("plain", make_archive({{"docker-compose.yml", COMPOSE}}, /*gzip=*/false));
    // A gzip header, then deflate data whose first block has the reserved type: nothing
    // inflates, so it is always the decompressor that fails (random bytes sometimes
    // inflate a little, and then the tar reader is the one that complains).
    put_archive("garbage", make_archive({{"docker-compose.yml", COMPOSE}}).substr(0, 10) + std::string(600, '\xff'));
    // An unclosed flow sequence, so the archive reads fine and only the YAML parse fails.
    put_archive("yaml", make_archive({{"docker-compose.yml", "services: [\n"}}));
    // One MiB of random padding comes before the compose entry, and the body is cut after 200000
    // bytes. The cut therefore falls before the compose file, and the error must be the
    // download's.
    put_archive("cut", make_archive({{"padding", random_bytes(1 << 20)}, {"docker-compose.yml", COMPOSE}}));
    server.set("/releases/cut/orvane-bundle-cut.tar.gz", {.truncate_after = 200000});
    // The body ends while the compose file itself is being read: still the download's fault.
    put_archive("cut-inside", make_archive({{"docker-compose.yml", COMPOSE + "# " + random_bytes(1 << 20)}}));
    server.set("/releases/cut-inside/orvane-bundle-cut-inside.tar.gz", {.truncate_after = 200000});
    put_archive("1.5.0-rc1", make_archive({{"docker-compose.yml", COMPOSE}}));
    // The stable@rc tag resolves to 1.5.0-rc1, whose archive is stored just above, for the "an rc
    // channel" row.
    server.put("/dist-tags/stable@rc.json", R"({"version":"1.5.0-rc1"})");
    const std::string whole = make_archive({{"docker-compose.yml", COMPOSE}});
    // A gzip member ends in an 8-byte trailer (CRC-32 and length). Dropping those 8 bytes leaves
    // data that inflates completely but has no trailer.
    put_archive("no-trailer", whole.substr(0, whole.size() - 8));

    struct Row {
        const char* name;
        Json args;
        std::string answer;  // a trailing "…" marks a prefix: the rest is the library's own text
    };
    // The version is trimmed before it appears in the 404 message. In the proxy row the version is
    // blank, but the bad proxy is still reported first.
    const Row rows[] = {
        {"missing archive", {{"version", " 9.9.9 "}}, "err: Bundle for 9.9.9 is not available (HTTP 404 Not Found)"},
        {"blank version", {{"version", " \t"}}, "err: Version cannot be empty"},
        {"version that is a path", {{"version", "../x"}}, "err: Version `../x`" + NOT_A_VERSION},
        {"the proxy comes first", {{"version", " "}, {"proxy", "socks5://p:1"}},
         "err: Invalid proxy URL: `socks5://p:1`: the scheme `socks5` is not http or https"},
        {"a bare tar", {{"version", "plain"}}, "err: Failed to read bundle entry: invalid gzip header"},
        {"a damaged gzip stream", {{"version", "garbage"}}, "err: Failed to read bundle entry: gzip decompression failed"},
        {"a gzip stream without its trailer", {{"version", "no-trailer"}},
         "err: Failed to read bundle entry: truncated gzip input"},
        {"compose that does not parse", {{"version", "yaml"}}, "err: Failed to parse docker-compose.yml: …"},
        {"body cut before the compose file", {{"version", "cut"}},
         "err: Failed to read bundle for profile discovery: …"},
        {"body cut inside the compose file", {{"version", "cut-inside"}},
         "err: Failed to read bundle for profile discovery: …"},
        {"an rc channel", {{"version", "stable@rc"}}, R"(ok: ["analytics","reports","storage"])"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string got = answer_text(harness.call("list_profiles", row.args));
        std::string want = row.answer;
        // "…" takes 3 bytes in UTF-8, so resize strips exactly those bytes. The size check then
        // requires some library text after the prefix.
        if (want.ends_with("…")) {
            want.resize(want.size() - std::string_view("…").size());
            EXPECT_TRUE(got.starts_with(want) && got.size() > want.size()) << got;
        } else {
            EXPECT_EQ(got, want);
        }
    }
}

// The archive is read as it arrives and the download ends at the compose file, so a
// multi-gigabyte release is never held in memory, and what follows is never fetched.
TEST_F(Queries, ListProfilesStopsReadingAtTheComposeFile) {
    // 8 MiB of random data follow the compose file, and the body is cut after 300000 bytes. A
    // correct profile list can therefore only come from a reader that stopped once the compose
    // entry was parsed.
    put_archive("big", make_archive({{"docker-compose.yml", COMPOSE}, {"images.bin", random_bytes(8 << 20)}}));
    server.set("/releases/big/orvane-bundle-big.tar.gz", {.truncate_after = 300000});
    EXPECT_EQ(answer_text(harness.call("list_profiles", {{"version", "big"}})),
              R"(ok: ["analytics","reports","storage"])");
}

// The path must end in exactly "docker-compose.yml", matched case-sensitively. Leading slashes,
// empty components and "." are not counted. ".." is counted as a folder and never resolved, so
// "../docker-compose.yml" is one deep and matches, while "x/../docker-compose.yml" is two deep and
// does not. The empty path never matches.
TEST(BundleComposeEntry, CountsPathComponentsTheUsualWay) {
    struct Row {
        const char* path;
        bool matches;
    };
    const Row rows[] = {
        {"docker-compose.yml", true},
        {"./docker-compose.yml", true},
        {"release/docker-compose.yml", true},
        {"/docker-compose.yml", true},
        {"//docker-compose.yml", true},
        {"././docker-compose.yml", true},
        {"release//docker-compose.yml", true},
        {"release/./docker-compose.yml", true},
        {"a/b/docker-compose.yml", false},
        {"./release/docker-compose.yml", false},
        {"/release/docker-compose.yml", false},
        {"../docker-compose.yml", true},
        {"x/../docker-compose.yml", false},
        {"docker-compose.yaml", false},
        {"Docker-compose.yml", false},
        {"release/docker-compose.yml/extra", false},
        {"", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(is_bundle_compose_entry(row.path), row.matches);
    }
}

}  // namespace
}  // namespace baydock::commands
