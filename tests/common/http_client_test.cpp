#include "common/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "common/sha256.hpp"
#include "support/proxy.hpp"
#include "support/release_server.hpp"
#include "support/test_support.hpp"
#include "support/tls.hpp"

namespace baydock::common {
namespace {

using test::PathSwitches;
using test::ReleaseServer;
using test::ScopedEnv;
using test::TinyProxy;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Every proxy variable cleared, so the machine's own settings cannot steer a test.
struct NoProxyEnvironment {
    ScopedEnv vars[9] = {
        {"http_proxy", std::nullopt},  {"HTTP_PROXY", std::nullopt}, {"https_proxy", std::nullopt},
        {"HTTPS_PROXY", std::nullopt}, {"all_proxy", std::nullopt},  {"ALL_PROXY", std::nullopt},
        {"no_proxy", std::nullopt},    {"NO_PROXY", std::nullopt},   {"REQUEST_METHOD", std::nullopt},
    };
};

// A limit no test body comes near, for reads that are not about the limit.
constexpr size_t kAnyBody = size_t{1} << 30;

std::string random_bytes(size_t n) {
    std::mt19937_64 rng(42);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

HttpClient make_client(HttpClientConfig config = {}) {
    auto client = HttpClient::create(std::move(config));
    if (!client) throw std::runtime_error(client.error());
    return *client;
}

Result<std::string> fetch(const HttpClient& client, const std::string& url) {
    auto response = client.get(url);
    if (!response) return fail(response.error());
    return response->read_all(kAnyBody);
}

class HttpClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new ReleaseServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override { server_->clear_switches(); }

    static ReleaseServer& server() { return *server_; }

    NoProxyEnvironment env_;

private:
    static ReleaseServer* server_;
};

ReleaseServer* HttpClientTest::server_ = nullptr;

TEST(HttpStatusText, GivesTheStandardReasonPhraseOrMarksTheCodeUnknown) {
    struct Row {
        unsigned status;
        const char* text;
    } rows[] = {
        {200, "200 OK"},
        {301, "301 Moved Permanently"},
        {404, "404 Not Found"},
        {407, "407 Proxy Authentication Required"},
        {500, "500 Internal Server Error"},
        {503, "503 Service Unavailable"},
        {299, "299 <unknown status code>"},
        {599, "599 <unknown status code>"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.status);
        EXPECT_EQ(status_text(row.status), row.text);
    }
}

TEST(HttpUrlCredentials, AreReplacedInEchoedUrls) {
    struct Row {
        const char* name;
        const char* url;
        const char* redacted;
    } rows[] = {
        {"user and password", "http://bob:s3cret@proxy:3128", "http://***@proxy:3128"},
        {"user only", "https://bob@host/path", "https://***@host/path"},
        {"at sign in the password", "http://bob:p@ss@proxy:3128/", "http://***@proxy:3128/"},
        {"no scheme", "bob:pw@10.0.0.5:3128", "***@10.0.0.5:3128"},
        {"at sign in the path only", "https://host/dist-tags/stable@rc.json", "https://host/dist-tags/stable@rc.json"},
        {"no credentials", "http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        // curl reads one to three slashes after the scheme, and the user information
        // after them.
        {"one slash after the scheme", "hdtp:/.5.1:\xff\xff\xff@8081", "hdtp:/***@8081"},
        {"three slashes, blanks before", " https:///u:p@h/x", " https:///***@h/x"},
        {"a later :// is no authority", "http:/u:p@h/x://y", "http:/***@h/x://y"},
        {"a scheme that starts with a digit", "1op:/:pw@1.53128", "1op:/***@1.53128"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(redact_url_credentials(row.url), row.redacted);
    }
}

TEST(HttpUrl, ParsesPartsWithDecodedCredentials) {
    auto parts = parse_url("HTTP://us%40er:p%3Ass@proxy.example:3128");
    ASSERT_TRUE(parts) << parts.error();
    EXPECT_EQ(parts->scheme, "http");
    EXPECT_EQ(parts->host, "proxy.example");
    EXPECT_EQ(parts->port, 3128);
    EXPECT_EQ(parts->username, "us@er");
    EXPECT_EQ(parts->password, "p:ss");
    EXPECT_EQ(parts->without_credentials, "http://proxy.example:3128/");

    auto bad = parse_url("http://host:99999");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "Port number was not a decimal number between 0 and 65535");

    // Not the URL before the NUL: the whole text is not one.
    auto cut = parse_url(std::string("http://proxy:3128\0@elsewhere", 28));
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), "Malformed input to a URL function");
}

TEST_F(HttpClientTest, ReturnsStatusHeadersAndLengthBeforeTheBodyArrives) {
    server().put("/slow.bin", std::string(300, 'x'));
    server().set("/slow.bin", {.chunk_size = 100, .delay_seconds = 1.0});
    auto client = make_client();
    auto started = std::chrono::steady_clock::now();
    auto response = client.get(server().url("/slow.bin"));
    ASSERT_TRUE(response) << response.error();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
    EXPECT_EQ(response->status(), 200u);
    EXPECT_TRUE(response->is_success());
    EXPECT_EQ(response->content_length(), 300u);
    EXPECT_EQ(response->header("content-type"), "application/octet-stream");
    EXPECT_EQ(response->header("X-Missing"), std::nullopt);
    auto body = response->read_all(kAnyBody);
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(*body, std::string(300, 'x'));
}

TEST_F(HttpClientTest, StreamsALargeBodyInBoundedChunks) {
    const std::string content = random_bytes(3 * 1024 * 1024 + 7);
    server().put("/big.bin", content);
    auto client = make_client();
    auto response = client.get(server().url("/big.bin"));
    ASSERT_TRUE(response) << response.error();
    // A consumer that dawdles must not make the client buffer the rest of the body.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Sha256 hash;
    size_t chunks = 0, total = 0, largest = 0;
    for (;;) {
        auto chunk = response->next_chunk();
        ASSERT_TRUE(chunk) << chunk.error();
        if (!*chunk) break;
        ++chunks;
        total += (*chunk)->size();
        largest = std::max(largest, (*chunk)->size());
        hash.update(**chunk);
    }
    EXPECT_EQ(total, content.size());
    EXPECT_GT(chunks, 12u);
    EXPECT_LE(largest, HttpResponse::kMaxChunkBytes);
    Sha256 expected;
    expected.update(content);
    EXPECT_EQ(hash.hex_digest(), expected.hex_digest());
}

TEST_F(HttpClientTest, ReadsBodiesWithoutAnnouncedLength) {
    const std::string content = random_bytes(200 * 1000);
    server().put("/unsized.bin", content);
    for (auto length : {PathSwitches::Length::chunked, PathSwitches::Length::close}) {
        SCOPED_TRACE(length == PathSwitches::Length::chunked ? "chunked" : "close-delimited");
        server().set("/unsized.bin", {.length = length, .chunk_size = 7000});
        auto response = make_client().get(server().url("/unsized.bin"));
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(response->content_length(), std::nullopt);
        auto body = response->read_all(kAnyBody);
        ASSERT_TRUE(body) << body.error();
        EXPECT_EQ(*body, content);
    }
}

TEST_F(HttpClientTest, ReportsABodyThatBreaksOffAfterThePiecesThatArrived) {
    server().put("/cut.bin", std::string(100000, 'a'));
    struct Row {
        const char* name;
        PathSwitches::Length length;
        const char* error;
    } rows[] = {
        {"announced length", PathSwitches::Length::content_length,
         ": Transferred a partial file (transfer closed with 60000 bytes remaining to read)"},
        {"chunked", PathSwitches::Length::chunked,
         ": Transferred a partial file (transfer closed with outstanding read data remaining)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        server().set("/cut.bin", {.length = row.length, .chunk_size = 10000, .truncate_after = 40000});
        auto response = make_client().get(server().url("/cut.bin"));
        ASSERT_TRUE(response) << response.error();
        size_t received = 0;
        Result<std::optional<std::string_view>> chunk;
        while ((chunk = response->next_chunk()) && *chunk) received += (*chunk)->size();
        ASSERT_FALSE(chunk) << "the cut body read as complete";
        EXPECT_EQ(received, 40000u);
        EXPECT_EQ(chunk.error(), server().url("/cut.bin") + row.error);
    }
}

TEST_F(HttpClientTest, HeadGivesStatusAndLengthWithoutBody) {
    server().put("/release.tar.gz", std::string(12345, 'z'));
    auto response = make_client().head(server().url("/release.tar.gz"));
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status(), 200u);
    EXPECT_EQ(response->content_length(), 12345u);
    auto chunk = response->next_chunk();
    ASSERT_TRUE(chunk) << chunk.error();
    EXPECT_FALSE(*chunk);
    auto seen = server().requests_for("/release.tar.gz");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "HEAD");
}

TEST_F(HttpClientTest, GivesAnErrorStatusAsAResponse) {
    auto response = make_client().get(server().url("/nothing-here"));
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status(), 404u);
    EXPECT_FALSE(response->is_success());
}

TEST_F(HttpClientTest, FollowsRedirectsToTheFinalResponse) {
    server().put("/final.txt", "arrived");
    server().set("/r1", {.redirect = "/r2", .redirect_status = 301});
    server().set("/r2", {.redirect = server().url("/r3"), .redirect_status = 307});
    server().set("/r3", {.redirect = "final.txt", .redirect_status = 303});
    auto response = make_client().get(server().url("/r1"));
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status(), 200u);
    EXPECT_EQ(response->url(), server().url("/final.txt"));
    EXPECT_EQ(response->read_all(kAnyBody).value_or("?"), "arrived");
}

TEST_F(HttpClientTest, StopsAfterTenRedirectsAndRefusesOtherSchemes) {
    server().set("/loop", {.redirect = "/loop"});
    auto looped = make_client().get(server().url("/loop"));
    ASSERT_FALSE(looped);
    EXPECT_EQ(looped.error(), server().url("/loop") + ": Maximum (10) redirects followed");
    EXPECT_EQ(server().requests_for("/loop").size(), 11u);

    server().set("/away", {.redirect = "file:///etc/passwd"});
    auto away = make_client().get(server().url("/away"));
    ASSERT_FALSE(away);
    EXPECT_EQ(away.error(),
              server().url("/away") + ": redirect to `file:///etc/passwd`, which is not an http or https URL");
}

TEST_F(HttpClientTest, DecodesTextByTheDeclaredCharset) {
    struct Row {
        const char* name;
        std::string bytes;
        std::optional<std::string> charset;
        std::string text;
    } rows[] = {
        {"utf-16le", std::string("h\0\xe9\0", 4), "utf-16le", "h\u00e9"},
        {"latin-1", "caf\xe9", "iso-8859-1", "caf\u00e9"},
        {"no charset is utf-8", "caf\xc3\xa9", std::nullopt, "caf\u00e9"},
        {"bad utf-8 is replaced", "a\xff", std::nullopt, "a\uFFFD"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        server().put("/t.txt", row.bytes);
        server().set("/t.txt", {.content_type = "text/plain", .charset = row.charset});
        auto response = make_client().get(server().url("/t.txt"));
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(response->text(kAnyBody).value_or("?"), row.text);
    }
}

TEST_F(HttpClientTest, SendsNoUserAgentAndLeavesEncodedBodiesAlone) {
    const std::string gzip_bytes = "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x4b\x04\x00\x43\xbe\xb7\xe8\x01\x00\x00\x00";
    server().put("/packed", gzip_bytes);
    server().set("/packed", {.headers = {{"Content-Encoding", "gzip"}}});
    auto body = fetch(make_client(), server().url("/packed"));
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(*body, gzip_bytes);
    auto seen = server().requests_for("/packed");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].headers.contains("user-agent"));
    EXPECT_FALSE(seen[0].headers.contains("accept-encoding"));
}

TEST_F(HttpClientTest, ClonesReuseOneConnectionAndServeThreadsAtOnce) {
    server().put("/a", "A");
    auto client = make_client();
    auto clone = client;
    ASSERT_EQ(fetch(client, server().url("/a")).value_or("?"), "A");
    ASSERT_EQ(fetch(clone, server().url("/a")).value_or("?"), "A");
    auto seen = server().requests_for("/a");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].peer_port, seen[1].peer_port);

    const std::string content = random_bytes(500 * 1000);
    server().put("/shared.bin", content);
    std::vector<std::thread> threads;
    std::atomic<int> good = 0;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, c = client] {
            for (int j = 0; j < 3; ++j)
                if (fetch(c, server().url("/shared.bin")).value_or("") == content) ++good;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 24);
}

TEST_F(HttpClientTest, SaysWhichUrlCouldNotBeReached) {
    uint16_t closed_port = test::free_tcp_port();
    std::string url = "http://user:pw@127.0.0.1:" + std::to_string(closed_port) + "/x";
    auto response = make_client().get(url);
    ASSERT_FALSE(response);
    EXPECT_THAT(response.error(), StartsWith("http://***@127.0.0.1:" + std::to_string(closed_port) +
                                             "/x: Couldn't connect to server (Failed to connect to 127.0.0.1 port " +
                                             std::to_string(closed_port) + " after "));
    EXPECT_THAT(response.error(), ::testing::Not(HasSubstr("pw")));
}

TEST_F(HttpClientTest, GivesUpWhatTheServerLeavesWaiting) {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    using Clock = std::chrono::steady_clock;
    const HttpClientConfig quick{.connect_timeout = seconds(1), .idle_timeout = seconds(1)};
    auto client = make_client(quick);

    // A server whose backlog is full never completes the connection.
    test::SilentListener unreachable(test::SilentListener::Mode::never_connects);
    auto started = Clock::now();
    auto refused = client.get(unreachable.url("/x"));
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error(), StartsWith(unreachable.url("/x") + ": could not connect within 1 second (Failed to "
                                                                    "connect to 127.0.0.1 port "));
    EXPECT_LT(Clock::now() - started, seconds(5));

    // One that takes the connection and never answers the request.
    test::SilentListener silent(test::SilentListener::Mode::connects_then_silent);
    started = Clock::now();
    auto unanswered = client.get(silent.url("/x"));
    ASSERT_FALSE(unanswered);
    EXPECT_EQ(unanswered.error(), silent.url("/x") + ": nothing was received for 1 second");
    EXPECT_GE(Clock::now() - started, milliseconds(950));
    EXPECT_LT(Clock::now() - started, seconds(5));

    // A body that stops after its first bytes: the bytes arrive, then the limit ends it.
    server().put("/stalls.bin", std::string(50000, 's'));
    server().set("/stalls.bin", {.chunk_size = 1000, .stall_after = 3000});
    auto response = client.get(server().url("/stalls.bin"));
    ASSERT_TRUE(response) << response.error();
    size_t received = 0;
    Result<std::optional<std::string_view>> chunk;
    while ((chunk = response->next_chunk()) && *chunk) received += (*chunk)->size();
    ASSERT_FALSE(chunk);
    EXPECT_EQ(received, 3000u);
    EXPECT_EQ(chunk.error(), server().url("/stalls.bin") + ": nothing was received for 1 second");
}

TEST_F(HttpClientTest, RefusesAnImpossibleContentLengthAtOnce) {
    // curl takes a length too large for it as none and waits for the server to close,
    // and one with a number in front as that number: the reply must be refused at once,
    // naming the length, not end as a stall when the idle limit runs out.
    using Clock = std::chrono::steady_clock;
    auto client = make_client({.idle_timeout = std::chrono::seconds(20)});
    struct Row {
        const char* name;
        std::string length;
        std::string error;  // after the URL and ": "; empty: the length is good
    } rows[] = {
        {"far beyond 64 bits", "99999999999999999999999",
         "the reply's Content-Length `99999999999999999999999` is not a valid length"},
        {"one past the largest signed 64-bit number", "9223372036854775808",
         "the reply's Content-Length `9223372036854775808` is not a valid length"},
        {"a number with letters after it", "12abc", "the reply's Content-Length `12abc` is not a valid length"},
        {"a control character in it", "1\x1b[2J", "the reply's Content-Length `1\\x1b[2J` is not a valid length"},
        // curl refuses these itself, before the headers are handed over.
        {"not a number", "abc", "Weird server reply (Invalid Content-Length: value)"},
        {"a negative number", "-5", "Weird server reply (Invalid Content-Length: value)"},
        {"leading zeros", "0005", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The server then says nothing more and keeps the connection open.
        server().put("/odd.bin", "abcde");
        server().set("/odd.bin", {.length = test::PathSwitches::Length::close,
                                  .stall_after = row.error.empty() ? std::nullopt : std::optional<size_t>(0),
                                  .headers = {{"Content-Length", row.length}}});
        const auto started = Clock::now();
        auto response = client.get(server().url("/odd.bin"));
        if (row.error.empty()) {
            ASSERT_TRUE(response) << response.error();
            EXPECT_EQ(response->content_length(), 5u);
            EXPECT_EQ(response->read_all(kAnyBody).value_or("failed"), "abcde");
            continue;
        }
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error(), server().url("/odd.bin") + ": " + row.error);
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
    }
}

TEST_F(HttpClientTest, OnlySilenceCountsTowardTheIdleLimit) {
    // Pieces 0.6 s apart never leave the transfer idle for a second, and neither does a
    // caller that waits 1.5 s before asking for the body it was already sent.
    auto client = make_client({.idle_timeout = std::chrono::seconds(1)});
    server().put("/slow.bin", std::string(4000, 'x'));
    server().set("/slow.bin", {.chunk_size = 1000, .delay_seconds = 0.6});
    auto slow = fetch(client, server().url("/slow.bin"));
    ASSERT_TRUE(slow) << slow.error();
    EXPECT_EQ(slow->size(), 4000u);

    server().put("/waiting.bin", std::string(100000, 'w'));
    auto response = client.get(server().url("/waiting.bin"));
    ASSERT_TRUE(response) << response.error();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    auto body = response->read_all(kAnyBody);
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(body->size(), 100000u);
}

TEST_F(HttpClientTest, ReadsAWholeBodyOnlyUpToItsLimit) {
    server().put("/doc.json", std::string(1000, 'd'));
    struct Row {
        const char* name;
        PathSwitches::Length length;
        size_t limit;
        bool fits;
    } rows[] = {
        {"announced, at the limit", PathSwitches::Length::content_length, 1000, true},
        {"announced, over the limit", PathSwitches::Length::content_length, 999, false},
        {"chunked, at the limit", PathSwitches::Length::chunked, 1000, true},
        {"chunked, over the limit", PathSwitches::Length::chunked, 999, false},
        {"until the connection closes, over the limit", PathSwitches::Length::close, 10, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        server().set("/doc.json", {.length = row.length, .chunk_size = 100});
        auto response = make_client().get(server().url("/doc.json"));
        ASSERT_TRUE(response) << response.error();
        auto body = response->read_all(row.limit);
        if (row.fits) {
            ASSERT_TRUE(body) << body.error();
            EXPECT_EQ(body->size(), 1000u);
        } else {
            ASSERT_FALSE(body);
            EXPECT_EQ(body.error(), fmt::format("{}: the reply is larger than {} bytes", server().url("/doc.json"), row.limit));
        }
    }
}

TEST(HttpClientTls, TrustsTheCertificateFileNamedByTheEnvironmentOnly) {
    NoProxyEnvironment env;
    test::TestCertificates certs;
    ReleaseServer server(&certs);
    server.put("/hello", "over tls");
    test::TempDir empty_dir;
    {
        ScopedEnv file("SSL_CERT_FILE", certs.ca_file().string());
        ScopedEnv dir("SSL_CERT_DIR", empty_dir.path().string());
        auto body = fetch(make_client(), server.url("/hello"));
        ASSERT_TRUE(body) << body.error();
        EXPECT_EQ(*body, "over tls");
    }
    {
        ScopedEnv file("SSL_CERT_FILE", std::nullopt);
        ScopedEnv dir("SSL_CERT_DIR", std::nullopt);
        auto body = fetch(make_client(), server.url("/hello"));
        ASSERT_FALSE(body);
        EXPECT_EQ(body.error(), server.url("/hello") +
                                    ": SSL peer certificate or SSH remote key was not OK (SSL certificate "
                                    "problem: unable to get local issuer certificate)");
    }
}

// The proxy cases: tinyproxy's log proves a request went through it, the server's log
// proves it arrived.
class HttpClientProxyTest : public HttpClientTest {};

TEST_F(HttpClientProxyTest, EnvironmentProxyIsChosenPerSchemeInEitherCase) {
    TinyProxy proxy;
    server().put("/via", "proxied");
    struct Row {
        const char* name;
        const char* variable;
    } rows[] = {{"upper-case HTTP_PROXY", "HTTP_PROXY"},
                {"lower-case http_proxy", "http_proxy"},
                {"upper-case ALL_PROXY", "ALL_PROXY"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScopedEnv var(row.variable, proxy.url());
        size_t before = proxy.requests().size();
        auto body = fetch(make_client(), server().url("/via"));
        ASSERT_TRUE(body) << body.error();
        EXPECT_EQ(*body, "proxied");
        EXPECT_TRUE(proxy.saw_request("GET " + server().url("/via")));
        EXPECT_EQ(proxy.requests().size(), before + 1);
    }
    {
        SCOPED_TRACE("HTTPS_PROXY is not for http URLs");
        ScopedEnv var("HTTPS_PROXY", "http://127.0.0.1:1");
        EXPECT_EQ(fetch(make_client(), server().url("/via")).value_or("?"), "proxied");
    }
}

// curl quotes a proxy text it cannot use whole in its error; one from the environment
// may carry a password.
TEST_F(HttpClientProxyTest, EnvironmentProxyPasswordNeverShowsInAnError) {
    struct Row {
        const char* name;
        const char* variable;
        const char* proxy;
        std::string url;
        std::string error;
    } rows[] = {
        {"unsupported scheme", "HTTP_PROXY", "ftp://op:hunter2@127.0.0.1:1", server().url("/x"),
         "Couldn't connect to server (Unsupported proxy scheme for 'ftp://***@127.0.0.1:1')"},
        {"unparseable, a slash in the password", "ALL_PROXY", "http://op:hun/ter 2@127.0.0.1:1", server().url("/x"),
         "Couldn't resolve proxy name (Unsupported proxy syntax in 'http://***@127.0.0.1:1')"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScopedEnv var(row.variable, row.proxy);
        auto response = make_client().get(row.url);
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error(), row.url + ": " + row.error);
    }
}

// Through a proxy every connection is to the proxy: one that cannot be made is said to
// be the proxy's, whichever way the proxy was given, unless NO_PROXY may have sent the
// request past it.
TEST_F(HttpClientProxyTest, SaysWhenItIsTheProxyThatCannotBeReached) {
    using std::chrono::seconds;
    test::SilentListener refusing(test::SilentListener::Mode::refuses);
    test::SilentListener unreachable(test::SilentListener::Mode::never_connects);
    const std::string url = server().url("/x");
    const std::string port = std::to_string(refusing.port());
    struct Row {
        const char* name;
        std::string proxy;
        bool explicit_proxy;
        std::optional<std::string> no_proxy;
        std::string error;  // a prefix
    };
    const Row rows[] = {
        {"a proxy given explicitly", refusing.url(""), true, std::nullopt,
         url + ": could not reach the proxy " + refusing.url("") + ": Couldn't connect to server (Failed to connect to "
                                                                   "127.0.0.1 port " + port + " after "},
        {"the environment's", "http://op:secret@127.0.0.1:" + port, false, std::nullopt,
         url + ": could not reach the proxy http://***@127.0.0.1:" + port + ": Couldn't connect to server ("},
        {"one that never takes the connection", unreachable.url(""), true, std::nullopt,
         url + ": could not reach the proxy " + unreachable.url("") + " within 1 second (Failed to connect to 127.0.0.1 "
                                                                      "port "},
        {"the environment's, where NO_PROXY may have sent it past", "http://127.0.0.1:" + port, false, "example.org",
         url + ": Couldn't connect to server (Failed to connect to 127.0.0.1 port " + port + " after "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::optional<ScopedEnv> variable, no_proxy;
        HttpClientConfig config{.connect_timeout = seconds(1), .idle_timeout = seconds(1)};
        if (row.explicit_proxy)
            config.proxy = ProxySettings{.url = row.proxy};
        else
            variable.emplace("HTTP_PROXY", row.proxy);
        if (row.no_proxy) no_proxy.emplace("NO_PROXY", *row.no_proxy);
        auto response = make_client(config).get(url);
        ASSERT_FALSE(response);
        EXPECT_THAT(response.error(), StartsWith(row.error));
        EXPECT_THAT(response.error(), ::testing::Not(HasSubstr("secret")));
    }
}

TEST_F(HttpClientProxyTest, NoProxyHostsGoDirect) {
    TinyProxy proxy;
    server().put("/direct", "direct");
    for (const char* variable : {"NO_PROXY", "no_proxy"}) {
        SCOPED_TRACE(variable);
        ScopedEnv http("HTTP_PROXY", proxy.url());
        ScopedEnv no(variable, "example.org,127.0.0.1");
        EXPECT_EQ(fetch(make_client(), server().url("/direct")).value_or("?"), "direct");
    }
    EXPECT_TRUE(proxy.requests().empty()) << proxy.log();
}

TEST_F(HttpClientProxyTest, ExplicitProxyWinsOverTheEnvironmentAndSendsItsCredentials) {
    TinyProxy proxy(TinyProxy::Credentials{"op", "pa.ss"});
    server().put("/auth", "authorised");
    ScopedEnv http("HTTP_PROXY", "http://127.0.0.1:1");
    ScopedEnv no("NO_PROXY", "127.0.0.1");
    auto client = make_client({.proxy = ProxySettings{.url = proxy.url(), .username = "op", .password = "pa.ss"}});
    auto body = fetch(client, server().url("/auth"));
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(*body, "authorised");
    EXPECT_TRUE(proxy.saw_request("GET " + server().url("/auth")));

    // tinyproxy answers wrong credentials with 401 and missing ones with 407; neither
    // request reaches the server.
    struct Row {
        const char* name;
        std::optional<std::string> password;
        unsigned status;
    } rows[] = {{"wrong password", "wrong", 401}, {"no credentials", std::nullopt, 407}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto refused =
            make_client({.proxy = ProxySettings{.url = proxy.url(), .username = "op", .password = row.password}})
                .get(server().url("/auth"));
        ASSERT_TRUE(refused) << refused.error();
        EXPECT_EQ(refused->status(), row.status);
    }
    EXPECT_EQ(server().requests_for("/auth").size(), 1u);
}

TEST(HttpClientProxyTls, TunnelsHttpsThroughTheProxy) {
    NoProxyEnvironment env;
    test::TestCertificates certs;
    ReleaseServer server(&certs);
    server.put("/secret", "tunnelled");
    ScopedEnv file("SSL_CERT_FILE", certs.ca_file().string());
    TinyProxy proxy;
    ScopedEnv https("HTTPS_PROXY", proxy.url());
    auto body = fetch(make_client(), server.url("/secret"));
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(*body, "tunnelled");
    EXPECT_TRUE(proxy.saw_request("CONNECT 127.0.0.1:" + std::to_string(server.port())));
}

}  // namespace
}  // namespace baydock::common
