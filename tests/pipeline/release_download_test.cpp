/*
 * Tests download_release_bundle end to end against a local release server shared by the whole
 * suite. It also tests the helpers the download leans on: flatten_bundle_layout, download_figures
 * and download_event_due. The ReleaseDownloadTest fixture clears proxy variables, points the
 * release base URL at the server and gives each test a fresh staging path. It records every
 * progress event with its arrival time, and requests() slices the server's log down to this test's
 * own requests. Tests publish tar archives built from entry lists and tune how the server sends
 * them: chunking, delays, truncation, stalls, content types. They then check the result or exact
 * error text, the files left in staging, the events and the requests made.
 */
#include "pipeline/release_download.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/archive_maker.hpp"
#include "support/proxy.hpp"
#include "support/release_server.hpp"
#include "support/test_support.hpp"

namespace baydock::pipeline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ArchiveEntry;
using test::dir_entry;
using test::file_entry;
using test::PathSwitches;
using test::read_text;
using test::ReleaseServer;
using test::ScopedEnv;
using test::symlink_entry;
using test::TempDir;
using test::write_text;

struct NoProxyEnvironment {
    // Unsets every proxy variable in both cases, plus REQUEST_METHOD, for as long as the fixture
    // lives. The host's environment therefore cannot route test requests elsewhere.
    ScopedEnv vars[9] = {
        {"http_proxy", std::nullopt},  {"HTTP_PROXY", std::nullopt}, {"https_proxy", std::nullopt},
        {"HTTPS_PROXY", std::nullopt}, {"all_proxy", std::nullopt},  {"ALL_PROXY", std::nullopt},
        {"no_proxy", std::nullopt},    {"NO_PROXY", std::nullopt},   {"REQUEST_METHOD", std::nullopt},
    };
};

// Pairs an event with its steady-clock arrival time. expect_throttled measures the gaps between
// reports from these stamps.
struct Seen {
    common::ProgressEvent event;
    std::chrono::steady_clock::time_point at;
};

std::string archive_path_of(const std::string& version) {
    // The version appears twice, as the folder and inside the file name. For example, 1.4.0 gives
    // /releases/1.4.0/ followed by a file name ending in -1.4.0.tar.gz.
    return fmt::format("/releases/{}/orvane-bundle-{}.tar.gz", version, version);
}

std::vector<ArchiveEntry> standard_bundle() {
    // A release complete enough that no standalone list is fetched: compose file, image list,
    // profile selection, and a config folder with one file. No entry names the legacy image.
    return {file_entry("docker-compose.yml", "services:\n  app:\n    image: orvane/app:1.4.0\n"),
            file_entry("image-digests.tsv", "orvane/app:1.4.0\tsha256:aa\n"),
            file_entry("bundle-profiles", "core\n"), dir_entry("config"), file_entry("config/app.env", "A=1\n")};
}

// Bytes that gzip cannot shrink, so an archive's size is under the test's control.
std::string noise(size_t size) {
    // Each byte takes the low 8 bits of a 64-bit shift-and-xor sequence from a fixed seed. The
    // output is therefore the same on every run, yet gzip finds nothing to compress, so the
    // archive grows by about size bytes.
    std::string out(size, '\0');
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (auto& c : out) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = static_cast<char>(x);
    }
    return out;
}

class ReleaseDownloadTest : public ::testing::Test {
public:
    // One server runs for the whole suite: it is started before the first test and dropped after
    // the last. Each test must therefore reset its per-path switches, and can tell its own
    // requests only by their position in the log.
    static void SetUpTestSuite() { server_ = std::make_unique<ReleaseServer>(); }
    static void TearDownTestSuite() { server_.reset(); }
    void SetUp() override {
        // Clears delays, truncation and other switches a previous test set, so they cannot carry
        // into this one.
        server().clear_switches();
        // Remembers how long the shared log already is, so requests() can skip every earlier
        // test's entries.
        requests_before_ = server().requests().size();
    }

    ReleaseServer& server() { return *server_; }

    // Publishes a release archive; returns its bytes.
    std::string publish(const std::string& version, const std::vector<ArchiveEntry>& entries) {
        // Builds the tar archive from the entries and serves it at the version's archive path. The
        // same bytes are returned so tests can compare sizes.
        std::string bytes = test::archive_bytes(entries);
        server().put(archive_path_of(version), bytes);
        return bytes;
    }

    Result<DownloadedRelease> download(std::string_view version, std::optional<std::string> proxy = {}) {
        // Every download goes to the same staging path with the recording sink. An empty proxy
        // means none is given.
        return download_release_bundle(version, staging, proxy, sink);
    }

    std::vector<test::LoggedRequest> requests_for_standalone_list() {
        // Collects fetches of the standalone image list. An empty result proves the download never
        // fell back to fetching it.
        std::vector<test::LoggedRequest> out;
        for (auto& request : requests())
            if (request.path.ends_with("/image-digests.tsv")) out.push_back(request);
        return out;
    }

    // The server is shared by the suite: only this test's requests.
    std::vector<test::LoggedRequest> requests() {
        auto all = server().requests();
        // Slices off the entries logged before SetUp ran, i.e. requests_before_ of them.
        return {all.begin() + static_cast<std::ptrdiff_t>(requests_before_), all.end()};
    }

    std::vector<std::string> statuses() const {
        std::vector<std::string> out;
        for (const auto& s : events) out.push_back(s.event.status);
        return out;
    }
    std::vector<Seen> download_reports() const {  // the "downloading" events after the first
        std::vector<Seen> out;
        // Index 0 is the initiating event, which carries no received bytes, so the loop starts at
        // 1.
        for (size_t i = 1; i < events.size(); ++i)
            if (events[i].event.status == "downloading") out.push_back(events[i]);
        return out;
    }
    // Returns the first event with that status. It throws, failing the test, rather than handing
    // back an unrelated event.
    const common::ProgressEvent& event(const std::string& status) const {
        for (const auto& s : events)
            if (s.event.status == status) return s.event;
        throw std::runtime_error("no event " + status);
    }

    // Declared first so the proxy variables are cleared before base_ and the rest are built. base_
    // reads server_, which SetUpTestSuite has already created before any fixture is constructed.
    NoProxyEnvironment no_proxy_;
    ScopedEnv base_{"OV_RELEASE_BASE_URL", server_->base_url()};
    TempDir dir_{"bd-rd"};
    // Staging sits two levels below dir_. Whether the work folder exists then shows whether a
    // failed download created anything.
    fs::path staging = dir_ / "work" / "staging";
    fs::path outside = dir_ / "outside";
    std::mutex mutex_;
    std::vector<Seen> events;
    // Appends under mutex_ and stamps each event as it arrives; the throttling checks compare
    // these stamps.
    common::ProgressSink sink = common::make_progress_sink([this](common::ProgressEvent e) {
        std::lock_guard lock(mutex_);
        events.push_back({std::move(e), std::chrono::steady_clock::now()});
    });

private:
    // static inline lets the suite-wide server be defined inside the class.
    static inline std::unique_ptr<ReleaseServer> server_;
    size_t requests_before_ = 0;
};

TEST_F(ReleaseDownloadTest, DownloadsUnpacksAndCleansUpARelease) {
    std::string bytes = publish("1.4.0", standard_bundle());
    fs::create_directories(staging);
    // Outputs an earlier build wrote beside the bundle. A successful download must remove them
    // all.
    for (const char* stale : {"images.tar", "bundle-manifest.json", "images.tar.gz", "delta-manifest.tsv", "SHA256SUMS"})
        write_text(staging / stale, "stale");

    // Surrounding blanks, tabs and the newline are trimmed; the result reports the bare version.
    auto r = download(" \t1.4.0\n");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->version, "1.4.0");
    // archive_bytes is the length the server announced. A later test shows it is 0 when no length
    // is sent.
    EXPECT_EQ(r->archive_bytes, bytes.size());

    // Checksums of an earlier build would describe files that are gone.
    for (const char* stale : {"images.tar", "bundle-manifest.json", "images.tar.gz", "delta-manifest.tsv", "SHA256SUMS"})
        EXPECT_FALSE(fs::exists(staging / stale)) << stale;
    // On success the downloaded archive is removed once it is unpacked.
    EXPECT_FALSE(fs::exists(staging / "orvane-bundle-1.4.0.tar.gz"));
    EXPECT_EQ(read_text(staging / "image-digests.tsv"), "orvane/app:1.4.0\tsha256:aa\n");
    EXPECT_EQ(read_text(staging / "config/app.env"), "A=1\n");
    // A single request shows no dist-tag lookup happened and no standalone list was fetched.
    EXPECT_EQ(requests().size(), 1u) << "the bundle has its image list";

    // One chunk completes the announced length: one report, at 100 %.
    ASSERT_EQ(statuses(), (std::vector<std::string>{"downloading", "downloading", "extracting", "checking_legacy"}));
    const auto& first = events[0].event;
    EXPECT_EQ(first.message, "Initiating bundle download...");
    EXPECT_EQ(first.percentage, 0.0);
    // The initiating event comes before any bytes and carries zero in both byte fields.
    EXPECT_EQ(first.total_bytes, 0u);
    const auto& report = events[1].event;
    EXPECT_EQ(report.message, "Downloading bundle: 100.0% completed");
    EXPECT_EQ(report.percentage, 100.0);
    EXPECT_EQ(report.eta_secs, 0u);
    // Some time passed during the transfer, so the speed is above zero even for one chunk.
    EXPECT_GT(report.speed_mb, 0.0);
    EXPECT_EQ(report.bytes_downloaded, bytes.size());
    EXPECT_EQ(report.total_bytes, bytes.size());
    const auto& extracting = event("extracting");
    EXPECT_EQ(extracting.message, "Extracting bundle...");
    EXPECT_EQ(extracting.percentage, 100.0);
    EXPECT_EQ(extracting.speed_mb, 0.0);
    EXPECT_EQ(extracting.bytes_downloaded, bytes.size());
    EXPECT_EQ(extracting.total_bytes, bytes.size());
}

// Every report but a final one at the announced length comes more than 100 whole ms
// after the one before it.
void expect_throttled(const std::vector<Seen>& reports, uint64_t total) {
    for (size_t i = 1; i < reports.size(); ++i) {
        // A report is exempt from the gap rule only when a length was announced and the report
        // reaches it. With total 0, every report must keep the gap.
        bool completes = total != 0 && reports[i].event.bytes_downloaded == total;
        if (!completes) {
            // 101 ms rather than 100: a report is due only after more than 100 whole milliseconds
            // (see DownloadEventDue).
            EXPECT_GE(reports[i].at - reports[i - 1].at, 101ms) << "report " << i;
        }
        // Received bytes strictly grow from report to report, so no report repeats a count.
        EXPECT_GT(reports[i].event.bytes_downloaded, reports[i - 1].event.bytes_downloaded);
    }
}

TEST_F(ReleaseDownloadTest, ReportsChunksThatArrive40MsApartAtMostEvery100Ms) {
    std::string bytes = publish("1.5.0", {file_entry("docker-compose.yml", "services: {}\n"),
                                          file_entry("image-digests.tsv", ""), file_entry("noise", noise(60000))});
    // Enough chunks that a whole second is still to come at the first report.
    const size_t chunks = 40;
    // Splits the archive into at most 40 chunks sent 40 ms apart, about 1.6 s in all. Reports
    // spaced over 100 ms apart should number roughly 16. Fewer than 40 proves throttling; at least
    // 3 proves reporting goes on.
    server().set(archive_path_of("1.5.0"), {.chunk_size = bytes.size() / chunks + 1, .delay_seconds = 0.04});

    auto r = download("1.5.0");
    ASSERT_TRUE(r) << r.error();
    auto reports = download_reports();
    ASSERT_GE(reports.size(), 3u);
    EXPECT_LT(reports.size(), chunks) << "not throttled";
    expect_throttled(reports, bytes.size());
    for (const auto& s : reports) {
        const auto& e = s.event;
        // Exact equality, so the percentage must be computed as received divided by total, times
        // 100, in that order.
        EXPECT_EQ(e.percentage, static_cast<double>(e.bytes_downloaded) / static_cast<double>(bytes.size()) * 100);
        // The message shows the percentage with one decimal, e.g. 37.5 gives "37.5% completed".
        EXPECT_EQ(e.message, fmt::format("Downloading bundle: {:.1f}% completed", e.percentage));
        EXPECT_EQ(e.total_bytes, bytes.size());
        EXPECT_GT(e.speed_mb, 0.0);
    }
    EXPECT_EQ(reports.back().event.bytes_downloaded, bytes.size()) << "the completing chunk is always reported";
    EXPECT_EQ(reports.back().event.eta_secs, 0u);
    // At the first report most of the ~1.6 s is still to come, so its ETA is positive.
    EXPECT_GT(reports.front().event.eta_secs, 0u) << "time was left to wait";
}

TEST_F(ReleaseDownloadTest, ReportsNoShareOrEtaWithoutAnAnnouncedLength) {
    std::string bytes = publish("1.4.0", {file_entry("docker-compose.yml", "services: {}\n"),
                                          file_entry("image-digests.tsv", ""), file_entry("noise", noise(30000))});
    // Length::close sends no announced length and ends the body by closing the connection.
    server().set(archive_path_of("1.4.0"),
                 {.length = PathSwitches::Length::close, .chunk_size = bytes.size() / 10 + 1, .delay_seconds = 0.04});

    auto r = download("1.4.0");
    ASSERT_TRUE(r) << r.error();
    // No announced length, so archive_bytes is 0 even though the whole archive arrived.
    EXPECT_EQ(r->archive_bytes, 0u);
    auto reports = download_reports();
    ASSERT_FALSE(reports.empty());
    // With no length, no report is exempt: every one must come at least 101 ms after the last.
    expect_throttled(reports, 0);
    for (const auto& s : reports) {
        EXPECT_EQ(s.event.percentage, 0.0);
        EXPECT_EQ(s.event.eta_secs, 0u);
        EXPECT_EQ(s.event.total_bytes, 0u);
        EXPECT_EQ(s.event.message, "Downloading bundle: 0.0% completed");
    }
    EXPECT_EQ(event("extracting").bytes_downloaded, 0u);
    EXPECT_EQ(event("extracting").total_bytes, 0u);
    // The archive still unpacks, so the length only affects the figures, not the result.
    EXPECT_EQ(read_text(staging / "docker-compose.yml"), "services: {}\n");
}

TEST_F(ReleaseDownloadTest, KeepsThePartialArchiveOfABodyCutOff) {
    std::string bytes = publish("1.4.0", {file_entry("noise", noise(40000))});
    // Sends 5000-byte chunks and closes the connection after 20000 bytes of a longer body.
    server().set(archive_path_of("1.4.0"), {.chunk_size = 5000, .truncate_after = 20000});
    auto r = download("1.4.0");
    ASSERT_FALSE(r);
    // The error quotes the archive URL and the bytes still missing, which is the archive's size
    // minus the 20000 sent.
    EXPECT_EQ(r.error(), fmt::format("Error downloading chunk: {}: Transferred a partial file (transfer closed with "
                                     "{} bytes remaining to read)",
                                     server().url(archive_path_of("1.4.0")), bytes.size() - 20000));
    // The partial archive stays, holding exactly the bytes that arrived.
    EXPECT_EQ(fs::file_size(staging / "orvane-bundle-1.4.0.tar.gz"), 20000u);
}

TEST_F(ReleaseDownloadTest, GivesUpAServerThatStallsOrCannotBeReached) {
    // Both timeouts are cut to one second through the environment, so the test finishes quickly.
    ScopedEnv idle("OV_HTTP_IDLE_TIMEOUT_SECS", "1");
    ScopedEnv connect("OV_HTTP_CONNECT_TIMEOUT_SECS", "1");
    std::string bytes = publish("1.4.0", {file_entry("noise", noise(40000))});
    // The server goes silent after 10000 bytes without closing the connection.
    server().set(archive_path_of("1.4.0"), {.chunk_size = 5000, .stall_after = 10000});
    auto stalled = download("1.4.0");
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error(), fmt::format("Error downloading chunk: {}: nothing was received for 1 second",
                                           server().url(archive_path_of("1.4.0"))));
    // The bytes that arrived before the stall are kept.
    EXPECT_EQ(fs::file_size(staging / "orvane-bundle-1.4.0.tar.gz"), 10000u);

    // A listener whose connections are never accepted, so the connect timeout is what ends the
    // attempt.
    test::SilentListener unreachable(test::SilentListener::Mode::never_connects);
    // This inner ScopedEnv points the base URL at the silent listener for the rest of the test.
    ScopedEnv base("OV_RELEASE_BASE_URL", unreachable.url(""));
    auto started = std::chrono::steady_clock::now();
    auto refused = download("1.4.0");
    ASSERT_FALSE(refused);
    // Only a prefix is compared, because the text inside the parentheses comes from the network
    // stack.
    EXPECT_TRUE(refused.error().starts_with(fmt::format("Failed to initiate download: {}: could not connect within 1 "
                                                        "second (",
                                                        unreachable.url("/releases/1.4.0/orvane-bundle-1.4.0.tar.gz"))))
        << refused.error();
    // Finishing within five seconds shows the one-second connect timeout was applied.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(ReleaseDownloadTest, FailsExtractionAndKeepsTheArchive) {
    struct Row {
        const char* name;
        std::function<void(ReleaseDownloadTest&)> publish;
        std::string error;  // "{staging}" stands for the folder
    } rows[] = {
        {"an empty body",
         [](ReleaseDownloadTest& t) { t.server().set(archive_path_of("1.4.0"), {.body = ""}); },
         "Extraction failed: The archive is empty (0 bytes)"},
        {"a link out of the folder and an entry through it",
         [](ReleaseDownloadTest& t) {
             // The link points to the outside folder, and a later entry would be written through
             // it. Refusing the link must leave outside empty.
             t.publish("1.4.0", {symlink_entry("out", t.outside.string()), file_entry("out/evil.yml", "evil")});
         },
         "Extraction failed: Cannot unpack `out`: the symbolic link points outside `{staging}` (to `{outside}`)"},
        {"an image list linked to a host file",
         [](ReleaseDownloadTest& t) {
             // Even a link to a host file that exists is refused, because its target lies outside
             // staging.
             t.publish("1.4.0", {file_entry("docker-compose.yml", "services: {}\n"),
                                 symlink_entry("image-digests.tsv", "/etc/hostname")});
         },
         "Extraction failed: Cannot unpack `image-digests.tsv`: the symbolic link points outside `{staging}` (to "
         "`/etc/hostname`)"},
        // Skipped, the damaged entry would take the legacy image with it: the standalone
        // list would be fetched instead and the guard would pass the release.
        {"an image list under a damaged tar header",
         [](ReleaseDownloadTest& t) {
             t.publish("1.4.0", {file_entry("docker-compose.yml", "services: {}\n"),
                                 {.name = "image-digests.tsv",
                                  .content = "orvane/ov-media:2\tsha256:00\n",
                                  .damaged_header = true},
                                 file_entry("README", "r")});
             // A clean standalone list is served, so a lenient extractor would fetch it and pass
             // the release.
             t.server().put("/releases/1.4.0/image-digests.tsv", "a/b:1\tsha256:00\n");
         },
         "Extraction failed: Damaged tar archive"},
        {"release notes that reach a host file through another link",
         [](ReleaseDownloadTest& t) {
             // From the top, sub/up leads back to the top, so twelve rounds of sub/up/ stay where
             // they started. The 24 ../ then climb to the root and reach etc/hostname. Read by
             // name alone the path goes 24 levels down and 24 up, staying inside; only resolving
             // the links shows it leaves the folder.
             std::string through;
             for (int i = 0; i < 12; ++i) through += "sub/up/";
             for (int i = 0; i < 24; ++i) through += "../";
             t.publish("1.4.0", {file_entry("docker-compose.yml", "services: {}\n"), symlink_entry("sub/up", ".."),
                                 symlink_entry("release-notes.txt", through + "etc/hostname")});
         },
         "Extraction failed: Cannot unpack `release-notes.txt`: the symbolic link points outside `{staging}` (to "
         "`sub/up/sub/up/sub/up/sub/up/sub/up/sub/up/sub/up/sub/up/sub/up/sub/up/sub/up/sub/up/../../../../../../../"
         "../../../../../../../../../../../../../../../../../etc/hostname`)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        server().clear_switches();
        // Each row starts with no staging folder, and outside is recreated empty.
        fs::remove_all(dir_.path() / "work");
        fs::create_directories(outside);
        row.publish(*this);
        auto r = download("1.4.0");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), fmt::format(fmt::runtime(row.error), fmt::arg("staging", staging.string()),
                                         fmt::arg("outside", outside.string())));
        // The archive survives every extraction failure.
        EXPECT_TRUE(fs::exists(staging / "orvane-bundle-1.4.0.tar.gz"));
        // Nothing of the release stays beside it, not even what came before the failure.
        EXPECT_EQ(test::names_in(staging), (std::set<std::string>{"orvane-bundle-1.4.0.tar.gz"}));
        EXPECT_TRUE(fs::is_empty(outside));
        // None of these failures may trigger a standalone list fetch.
        EXPECT_TRUE(requests_for_standalone_list().empty());
    }
}

TEST_F(ReleaseDownloadTest, LiftsANestedBundleFolderToTheTop) {
    // An earlier build's compose file at the top must not keep the new release nested.
    fs::create_directories(staging);
    // A compose file left at the top by an earlier build must not stop the new release's nested
    // folder from being lifted.
    write_text(staging / "docker-compose.yml", "services: {old: {image: old/app:1}}\n");
    publish("1.4.0", {dir_entry("orvane-bundle"), file_entry("orvane-bundle/docker-compose.yml", "services: {}\n"),
                      file_entry("orvane-bundle/image-digests.tsv", "a/b:1\tsha256:00\n"),
                      file_entry("orvane-bundle/orvane-bundle", "named like its folder\n")});
    auto r = download("1.4.0");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_text(staging / "docker-compose.yml"), "services: {}\n");
    EXPECT_EQ(read_text(staging / "image-digests.tsv"), "a/b:1\tsha256:00\n");
    // The lifted file now stands where the folder was.
    EXPECT_EQ(read_text(staging / "orvane-bundle"), "named like its folder\n");
}

TEST_F(ReleaseDownloadTest, FetchesAStandaloneImageListDecodedByItsCharset) {
    // The UTF-16 body is built by hand: a little-endian byte-order mark, then each code unit low
    // byte first. Every character here fits in one code unit.
    std::string utf16 = "\xff\xfe";  // little-endian byte-order mark
    for (char16_t c : std::u16string(u"orvane/caf\u00e9:1\tsha256:00\n")) {
        utf16 += static_cast<char>(c & 0xff);
        utf16 += static_cast<char>(c >> 8);
    }
    struct Row {
        const char* name;
        std::string body;
        PathSwitches switches;
    } rows[] = {
        {"UTF-16 with a byte-order mark, no charset", utf16, {.content_type = "text/tab-separated-values"}},
        {"Latin-1 by its charset", "orvane/caf\xe9:1\tsha256:00\n",
         {.content_type = "text/tab-separated-values", .charset = "ISO-8859-1"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(dir_.path() / "work");
        // Events from earlier rows are dropped, so statuses() lists only this row's.
        events.clear();
        // The bundle has no image list, so the standalone copy must be fetched.
        publish("1.4.0", {file_entry("docker-compose.yml", "services: {}\n")});
        server().put("/releases/1.4.0/image-digests.tsv", row.body);
        server().set("/releases/1.4.0/image-digests.tsv", row.switches);
        auto r = download("1.4.0");
        ASSERT_TRUE(r) << r.error();
        // Both encodings must be written to staging as the same UTF-8 text.
        EXPECT_EQ(read_text(staging / "image-digests.tsv"), "orvane/caf\u00e9:1\tsha256:00\n");
        EXPECT_EQ(statuses(), (std::vector<std::string>{"downloading", "downloading", "extracting", "downloading_tsv",
                                                         "checking_legacy"}));
        EXPECT_EQ(event("downloading_tsv").message, "Bundle has no image-digests.tsv; downloading standalone copy...");
        // The standalone-list event reports the archive's announced length as its total.
        EXPECT_EQ(event("downloading_tsv").total_bytes, r->archive_bytes);
    }
}

TEST_F(ReleaseDownloadTest, RefusesALinkTheArchivePlantsWhereTheStandaloneListWouldGo) {
    // A link to nothing, planted where the standalone list is written next: refused at
    // extraction, before any list is fetched or written through it.
    fs::create_directories(outside);
    // The link target does not exist inside staging. Following it later would write the standalone
    // list wherever it leads, so extraction must refuse it first.
    publish("1.4.0", {file_entry("docker-compose.yml", "services: {}\n"), symlink_entry("image-digests.tsv", "planted.tsv")});
    server().put("/releases/1.4.0/image-digests.tsv", "a/b:1\tsha256:00\n");
    auto r = download("1.4.0");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Extraction failed: Cannot unpack `image-digests.tsv`: the symbolic link points to nothing "
                         "inside `" + staging.string() + "` (to `planted.tsv`)");
    // Neither the link nor its target may be left behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(staging / "image-digests.tsv")));
    EXPECT_FALSE(fs::exists(staging / "planted.tsv"));
    EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(ReleaseDownloadTest, KeepsTheArchiveWhenNoImageListCanBeHad) {
    publish("1.6.0", {file_entry("docker-compose.yml", "services: {}\n")});
    auto r = download("1.6.0");
    ASSERT_FALSE(r);
    // The fallback's 404 is reported with the standalone list's URL.
    EXPECT_EQ(r.error(),
              "Release bundle has no image-digests.tsv and the standalone copy could not be downloaded: status 404 "
              "Not Found (" + server().url("/releases/1.6.0/image-digests.tsv") + ")");
    // The archive stays, so the failure leaves the download itself intact.
    EXPECT_TRUE(fs::exists(staging / "orvane-bundle-1.6.0.tar.gz"));
}

// What the build writes at the top of the bundle, and SHA256SUMS's own rule for "-", are
// known as soon as the release is unpacked (and a nested folder lifted): refused then,
// named, before any image is pulled, rather than failing after the pulls or making
// media that does not check.
TEST_F(ReleaseDownloadTest, RefusesATopThatTheBuildCannotWriteOrListOnce) {
    const auto compose = file_entry("docker-compose.yml", "services: {}\n");
    const auto list = file_entry("image-digests.tsv", "a/b:1\tsha256:00\n");
    // {} is filled with the kind of entry found, "a folder" or "a symbolic link".
    const std::string written = "`: the release holds {} there, where the build writes a file of that name";
    struct Row {
        const char* name;
        std::vector<test::ArchiveEntry> entries;
        std::optional<std::string> error;
    };
    // Only the top of the bundle is guarded, after any nested folder is lifted. The same names
    // deeper down are the release's own. A plain SHA256SUMS file at the top is also allowed, since
    // the build overwrites it.
    const Row rows[] = {
        {"a folder where the checksum file goes", {compose, list, file_entry("SHA256SUMS/readme", "r")},
         "Cannot unpack `SHA256SUMS" + fmt::format(fmt::runtime(written), "a folder")},
        {"a folder where the profile selection goes", {compose, list, dir_entry("bundle-profiles")},
         "Cannot unpack `bundle-profiles" + fmt::format(fmt::runtime(written), "a folder")},
        {"a folder lifted to where images.tar goes",
         {dir_entry("orvane-bundle"), file_entry("orvane-bundle/docker-compose.yml", "services: {}\n"),
          file_entry("orvane-bundle/image-digests.tsv", "a/b:1\tsha256:00\n"), dir_entry("orvane-bundle/images.tar")},
         "Cannot unpack `images.tar" + fmt::format(fmt::runtime(written), "a folder")},
        {"a link where the manifest goes", {compose, list, symlink_entry("bundle-manifest.json", "docker-compose.yml")},
         "Cannot unpack `bundle-manifest.json" + fmt::format(fmt::runtime(written), "a symbolic link")},
        {"a file named -", {compose, list, file_entry("-", "dash")},
         "Cannot unpack `-`: `sha256sum -c` reads standard input in place of a file named -"},
        {"a file named - lifted from a nested folder",
         {file_entry("orvane-bundle/docker-compose.yml", "services: {}\n"),
          file_entry("orvane-bundle/image-digests.tsv", "a/b:1\tsha256:00\n"), file_entry("orvane-bundle/-", "dash")},
         "Cannot unpack `-`: `sha256sum -c` reads standard input in place of a file named -"},
        {"those names deeper down, and a folder named -, are the release's",
         {compose, list, file_entry("docs/SHA256SUMS/readme", "r"), file_entry("docs/-", "d"), file_entry("-/x", "x"),
          file_entry("SHA256SUMS", "replaced by the build's")},
         std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(dir_.path() / "work");
        publish("1.4.0", row.entries);
        auto r = download("1.4.0");
        // A row without an error must download successfully.
        if (!row.error) {
            EXPECT_TRUE(r) << r.error();
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Extraction failed: " + *row.error);
        // Refusal happens at extraction, before any standalone list is fetched.
        EXPECT_TRUE(requests_for_standalone_list().empty());
    }
}

TEST_F(ReleaseDownloadTest, ResolvesAReleaseCandidateThroughItsDistTag) {
    // The dist tag's version has blanks around it, and they are trimmed.
    server().put("/dist-tags/stable@rc.json", R"({"channel": "stable", "version": " 2.0.0-rc1 "})");
    publish("2.0.0-rc1", standard_bundle());
    // The spec's blanks are trimmed too. The @rc form is resolved through the dist-tag file named
    // after the whole spec.
    auto r = download("  stable@rc ");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->version, "2.0.0-rc1");
    auto seen = requests();
    // Exactly two requests: the dist-tag file, then the resolved archive.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, "/dist-tags/stable@rc.json");
    EXPECT_EQ(seen[1].path, archive_path_of("2.0.0-rc1"));
    EXPECT_FALSE(fs::exists(staging / "orvane-bundle-2.0.0-rc1.tar.gz"));
}

TEST_F(ReleaseDownloadTest, RefusesBadInputBeforeAnyRequestOrFile) {
    // A dist tag whose version is a path. The resolved version is checked too, after the one
    // request that fetched it.
    server().put("/dist-tags/evil@rc.json", R"({"version": "../../../tmp/x-rc"})");
    struct Row {
        const char* name;
        const char* version;
        std::optional<std::string> proxy;
        const char* error;
        size_t requests;
    } rows[] = {
        {"a blank version", " \t ", std::nullopt, "Version cannot be empty", 0},
        {"a bad proxy before a blank version", "  ", "ftp://proxy.example:21",
         "Invalid proxy URL: `ftp://proxy.example:21`: the scheme `ftp` is not http or https", 0},
        {"a version with a path in it", "1.4.0/../../x", std::nullopt,
         "Version `1.4.0/../../x` is not a release version (letters, digits and . _ @ + - only)", 0},
        {"a version starting with a dot", ".1", std::nullopt,
         "Version `.1` is not a release version (letters, digits and . _ @ + - only)", 0},
        {"a dist tag naming a path", "evil@rc", std::nullopt,
         "Version `../../../tmp/x-rc` is not a release version (letters, digits and . _ @ + - only)", 1},
        {"a dist tag that is missing", "beta@rc", std::nullopt,
         "RC candidate 'beta@rc' not found or inaccessible (HTTP 404 Not Found)", 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Counted per row, since the rows share one test's log.
        size_t before = requests().size();
        auto r = download(row.version, row.proxy);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), row.error);
        EXPECT_EQ(requests().size() - before, row.requests);
        // No row may create even the work folder above staging.
        EXPECT_FALSE(fs::exists(dir_.path() / "work")) << "the staging folder was touched";
    }
}

TEST_F(ReleaseDownloadTest, RemovesTheStagingFolderOfALegacyRelease) {
    publish("1.4.0", {file_entry("docker-compose.yml", "services:\n  m:\n    image: orvane/ov-media:3\n"),
                      file_entry("image-digests.tsv", "")});
    auto r = download("1.4.0");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Legacy image orvane/ov-media detected. Download aborted.");
    // A legacy release takes the whole staging folder with it, not just its files.
    EXPECT_FALSE(fs::exists(staging));
}

// The staging tree as "path" -> "file:content", "dir" or "link:target".
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    // The iterator does not follow directory links by default, so link-out is recorded as a link
    // and the outside folder is not walked.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = it->path().lexically_relative(root).string();
        // The link test comes first because is_directory follows links and would report a linked
        // folder as a plain folder.
        if (it->is_symlink()) out[rel] = "link:" + fs::read_symlink(it->path()).string();
        else if (it->is_directory()) out[rel] = "dir";
        else out[rel] = "file:" + read_text(it->path());
    }
    return out;
}

// What an earlier build left: its bundle, a file of its own kind elsewhere reached
// through a link, and a file that is not a stale output.
void write_earlier_bundle(const fs::path& staging, const fs::path& outside) {
    // Every name gets distinct content, so any change to any file shows in the snapshot.
    for (const char* name : {"docker-compose.yml", "image-digests.tsv", "bundle-profiles", "images.tar.gz",
                             "bundle-manifest.json", "SHA256SUMS"})
        write_text(staging / name, std::string("earlier ") + name);
    write_text(staging / "config" / "app.env", "A=0\n");
    write_text(outside / "keep", "keep");
    // A link out of staging, so a careless cleanup would also reach the file in outside.
    fs::create_directory_symlink(outside, staging / "link-out");
}

// Stale outputs go only once the release is known to be there: whatever keeps the
// archive's reply from coming with success leaves the folder whole.
TEST_F(ReleaseDownloadTest, LeavesTheFolderAsItWasWhenTheReleaseCannotBeHad) {
    // A proxy that demands credentials. None are given, so it answers 407.
    test::TinyProxy guarded(test::TinyProxy::Credentials{"op", "secret"});
    // A listener that refuses connections, so the request fails before any reply.
    test::SilentListener refusing(test::SilentListener::Mode::refuses);
    struct Row {
        const char* name;
        std::optional<std::string> base;  // none: the release server
        std::optional<std::string> proxy;
        std::string error;                // a prefix of the error
    };
    const Row rows[] = {
        {"a release not on the server", std::nullopt, std::nullopt, "Download failed with status: 404 Not Found"},
        {"a proxy that refuses the request", std::nullopt, guarded.url(),
         "Download failed with status: 407 Proxy Authentication Required"},
        {"a server out of reach", refusing.url(""), std::nullopt,
         fmt::format("Failed to initiate download: {}: ", refusing.url(archive_path_of("9.9.9")))},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(dir_.path() / "work");
        fs::remove_all(outside);
        write_earlier_bundle(staging, outside);
        // The snapshot covers dir_, so the outside folder's contents are compared too.
        const auto before = snapshot(dir_.path());
        std::optional<ScopedEnv> base;
        // The base URL override lives only for this row and is dropped at the end of the loop
        // body.
        if (row.base) base.emplace("OV_RELEASE_BASE_URL", *row.base);

        auto r = download("9.9.9", row.proxy);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with(row.error)) << r.error();
        // Whatever stopped the download, not one file, folder or link may differ.
        EXPECT_EQ(snapshot(dir_.path()), before);
    }
}

TEST(FlattenBundleLayout, LiftsOneNestedFolderAndLosesNothing) {
    using Tree = std::map<std::string, std::string>;
    struct Row {
        const char* name;
        // Each row names the tree before and after and, for refusals, the exact error.
        Tree before;  // "dir", "file:..." or "link:..." ("{out}" is a folder outside)
        Tree after;
        const char* error = nullptr;  // "{staging}" is the folder; nothing is moved then
    } rows[] = {
        {"a nested bundle replaces what the top holds",
         {{"b", "dir"}, {"b/docker-compose.yml", "file:c"}, {"b/.hidden", "file:h"}, {"b/conf", "dir"},
          {"b/conf/x", "file:new"}, {"conf", "dir"}, {"conf/old", "file:old"}, {"notes", "file:n"}},
         {{"docker-compose.yml", "file:c"}, {".hidden", "file:h"}, {"conf", "dir"}, {"conf/x", "file:new"},
          {"notes", "file:n"}}},
        {"an entry named like its folder",
         {{"b", "dir"}, {"b/docker-compose.yml", "file:c"}, {"b/b", "file:same name"}, {"b/z", "file:z"}},
         {{"docker-compose.yml", "file:c"}, {"b", "file:same name"}, {"z", "file:z"}}},
        {"a folder named like its folder",
         {{"b", "dir"}, {"b/docker-compose.yml", "file:c"}, {"b/b", "dir"}, {"b/b/inner", "file:i"}},
         {{"docker-compose.yml", "file:c"}, {"b", "dir"}, {"b/inner", "file:i"}}},
        {"a compose file at the top keeps everything",
         {{"docker-compose.yml", "file:top"}, {"b", "dir"}, {"b/docker-compose.yml", "file:c"}},
         {{"docker-compose.yml", "file:top"}, {"b", "dir"}, {"b/docker-compose.yml", "file:c"}}},
        {"no compose file one level down keeps everything",
         {{"b", "dir"}, {"b/c", "dir"}, {"b/c/docker-compose.yml", "file:deep"}},
         {{"b", "dir"}, {"b/c", "dir"}, {"b/c/docker-compose.yml", "file:deep"}}},
        {"a link to a bundle folder is not the nested folder",
         {{"l", "link:{out}"}}, {{"l", "link:{out}"}}},
        {"a link in the way goes as a link",
         {{"b", "dir"}, {"b/docker-compose.yml", "file:c"}, {"b/data", "file:d"}, {"data", "link:{out}"}},
         {{"docker-compose.yml", "file:c"}, {"data", "file:d"}}},
        {"links that stay inside once lifted",
         {{"b", "dir"}, {"b/docker-compose.yml", "file:c"}, {"b/conf", "dir"}, {"b/conf/x", "file:x"},
          {"b/current", "link:conf/x"}, {"b/conf/up", "link:../current"}},
         {{"docker-compose.yml", "file:c"}, {"conf", "dir"}, {"conf/x", "file:x"}, {"current", "link:conf/x"},
          {"conf/up", "link:../current"}}},
        {"a link that would point out of the folder once lifted",
         {{"b", "dir"}, {"b/docker-compose.yml", "file:c"}, {"b/conf", "dir"}, {"b/conf/up", "link:../../host"}},
         {{"b", "dir"}, {"b/docker-compose.yml", "file:c"}, {"b/conf", "dir"}, {"b/conf/up", "link:../../host"}},
         "Failed to flatten bundle layout: the symbolic link `conf/up` would point outside `{staging}` once lifted "
         "to the top (to `../../host`)"},
        // b/sub/up leads to b now and to the top once lifted, so x climbs one level more.
        {"a link that another lifted link would lead out",
         {{"b", "dir"}, {"b/docker-compose.yml", "file:c"}, {"b/sub", "dir"}, {"b/sub/up", "link:.."},
          {"b/x", "link:sub/up/../escape"}},
         {{"b", "dir"}, {"b/docker-compose.yml", "file:c"}, {"b/sub", "dir"}, {"b/sub/up", "link:.."},
          {"b/x", "link:sub/up/../escape"}},
         "Failed to flatten bundle layout: the symbolic link `x` would point outside `{staging}` once lifted to the "
         "top (to `sub/up/../escape`)"},
        {"a link that would reach outside through a link the top keeps",
         {{"b", "dir"}, {"b/docker-compose.yml", "file:c"}, {"b/cfg", "link:data/x"}, {"data", "link:{out}"}},
         {{"b", "dir"}, {"b/docker-compose.yml", "file:c"}, {"b/cfg", "link:data/x"}, {"data", "link:{out}"}},
         "Failed to flatten bundle layout: the symbolic link `cfg` would point outside `{staging}` once lifted to the "
         "top (to `data/x`)"},
        // The top keeps the link while the folder it leads into goes.
        {"a link at the top into the nested folder",
         {{"b", "dir"}, {"b/docker-compose.yml", "file:c"}, {"b/README", "file:r"}, {"notes", "link:b/README"}},
         {{"b", "dir"}, {"b/docker-compose.yml", "file:c"}, {"b/README", "file:r"}, {"notes", "link:b/README"}},
         "Failed to flatten bundle layout: the symbolic link `notes` would point to nothing once `b` is lifted to the "
         "top (to `b/README`)"},
        {"a link in another top folder through the nested folder",
         {{"b", "dir"}, {"b/docker-compose.yml", "file:c"}, {"b/README", "file:r"}, {"docs", "dir"},
          {"docs/readme", "link:../b/README"}},
         {{"b", "dir"}, {"b/docker-compose.yml", "file:c"}, {"b/README", "file:r"}, {"docs", "dir"},
          {"docs/readme", "link:../b/README"}},
         "Failed to flatten bundle layout: the symbolic link `docs/readme` would point to nothing once `b` is lifted "
         "to the top (to `../b/README`)"},
        {"links at the top that still reach something once lifted",
         {{"b", "dir"}, {"b/docker-compose.yml", "file:c"}, {"b/conf", "dir"}, {"b/conf/x", "file:new"},
          {"conf", "dir"}, {"current", "link:conf"}, {"old", "link:missing"}},
         {{"docker-compose.yml", "file:c"}, {"conf", "dir"}, {"conf/x", "file:new"}, {"current", "link:conf"},
          {"old", "link:missing"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir("bd-fl");
        fs::path staging = dir / "staging";
        fs::path out = dir / "out";
        fs::create_directories(staging);
        fs::create_directories(out);
        // The outside folder holds its own compose file. A link to it looks like a bundle folder
        // and must not be lifted.
        write_text(out / "docker-compose.yml", "outside");
        auto expand = [&](std::string text) {
            // Replaces only the first {out} in the text, which is all any row uses.
            if (auto at = text.find("{out}"); at != std::string::npos) text.replace(at, 5, out.string());
            return text;
        };
        // std::map visits keys in sorted order, so a folder such as b is always created before
        // b/anything.
        for (const auto& [path, what] : row.before) {
            if (what == "dir") fs::create_directories(staging / path);
            else if (what.starts_with("file:")) write_text(staging / path, what.substr(5));
            else fs::create_symlink(expand(what.substr(5)), staging / path);
        }
        // Flattens the nested bundle folder in place. On an error nothing may have moved, so the
        // after tree equals the before tree.
        auto r = flatten_bundle_layout(staging);
        if (row.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), fmt::format(fmt::runtime(row.error), fmt::arg("staging", staging.string())));
        } else {
            ASSERT_TRUE(r) << r.error();
        }
        Tree expected;
        for (const auto& [path, what] : row.after) expected[path] = expand(what);
        EXPECT_EQ(snapshot(staging), expected);
        // Whatever happened in staging, the outside folder must be untouched.
        EXPECT_EQ(snapshot(out), (Tree{{"docker-compose.yml", "file:outside"}}));
    }
}

TEST(DownloadFigures, FollowTheTransferWithoutClampingOrOverflow) {
    const uint64_t mib = 1048576;
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    struct Row {
        const char* name;
        uint64_t received, total;
        std::chrono::nanoseconds elapsed;
        // Expected percentage, speed in MiB/s and ETA in whole seconds. For example, halfway: 5
        // MiB in 2 s is 2.5 MiB/s, and the remaining 5 MiB take 2 s. In the second row, 3 MiB/s
        // leaves 7 MiB for 2.33 s, truncated to 2.
        DownloadFigures expected;
    } rows[] = {
        {"half-way", 5 * mib, 10 * mib, 2s, {50.0, 2.5, 2}},
        {"ETA truncated toward zero", 3 * mib, 10 * mib, 1s, {30.0, 3.0, 2}},
        {"no time passed yet", mib, 2 * mib, 0ns, {50.0, 0.0, 0}},
        {"no announced length", 7 * mib, 0, 1s, {0.0, 7.0, 0}},
        {"more than announced", 3 * mib, 2 * mib, 1s, {150.0, 3.0, 0}},
        {"an ETA beyond 64 bits saturates", 1, max, std::chrono::nanoseconds(std::chrono::hours(24 * 365)),
         {1.0 / static_cast<double>(max) * 100, 1.0 / 1048576 / (365.0 * 24 * 3600), max}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto f = download_figures(row.received, row.total, row.elapsed);
        EXPECT_DOUBLE_EQ(f.percentage, row.expected.percentage);
        EXPECT_DOUBLE_EQ(f.speed_mb, row.expected.speed_mb);
        EXPECT_EQ(f.eta_secs, row.expected.eta_secs);
    }
}

TEST(DownloadEventDue, CountsWholeMillisecondsOrTheLastByte) {
    // Arguments are elapsed time, bytes received and total. At exactly 100 ms the report is not
    // yet due.
    EXPECT_FALSE(download_event_due(100ms, 10, 100));
    EXPECT_FALSE(download_event_due(100ms + 999us, 10, 100)) << "100.999 ms is 100 whole ms";
    EXPECT_TRUE(download_event_due(101ms, 10, 100));
    // Reaching the announced length makes a report due at once, whatever time has passed.
    EXPECT_TRUE(download_event_due(1ms, 100, 100));
    // With no announced length, receiving bytes never makes a report due; only the elapsed time
    // can.
    EXPECT_FALSE(download_event_due(1ms, 10, 0)) << "no length: only time counts";
}

}  // namespace
}  // namespace baydock::pipeline
