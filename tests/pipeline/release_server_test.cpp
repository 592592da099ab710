#include "pipeline/release_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include <fmt/format.h>

#include "support/proxy.hpp"
#include "support/release_server.hpp"
#include "support/test_support.hpp"
#include "support/tls.hpp"

namespace baydock::pipeline {
namespace {

using test::PathSwitches;
using test::ReleaseServer;
using test::ScopedEnv;
using test::TinyProxy;

// A result as one text, so a failed comparison shows what came back.
std::string shown(const Result<std::string>& r) { return r ? "value: " + *r : "error: " + r.error(); }

struct NoProxyEnvironment {
    ScopedEnv vars[9] = {
        {"http_proxy", std::nullopt},  {"HTTP_PROXY", std::nullopt}, {"https_proxy", std::nullopt},
        {"HTTPS_PROXY", std::nullopt}, {"all_proxy", std::nullopt},  {"ALL_PROXY", std::nullopt},
        {"no_proxy", std::nullopt},    {"NO_PROXY", std::nullopt},   {"REQUEST_METHOD", std::nullopt},
    };
};

TEST(ReleaseBaseUrl, TrimsTheVariableAndFallsBackToTheDefault) {
    const std::string fallback(kDefaultReleaseBaseUrl);
    struct Row {
        const char* name;
        std::optional<std::string> value;
        std::string expected;
    } rows[] = {
        {"unset", std::nullopt, fallback},
        {"blanks and two trailing slashes", "  https://mirror.example//  ", "https://mirror.example"},
        {"a path kept, its slash dropped", "http://127.0.0.1:8080/releases/", "http://127.0.0.1:8080/releases"},
        {"Unicode white space", "\u3000https://mirror.example/\u00a0\n", "https://mirror.example"},
        {"empty", "", fallback},
        {"blank", " \t ", fallback},
        {"slashes only", " /// ", fallback},
        {"not valid UTF-8", "https://mirror.example/\xff", fallback},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScopedEnv var("OV_RELEASE_BASE_URL", row.value);
        EXPECT_EQ(release_base_url(), row.expected);
    }
}

TEST(ReleaseServerUrls, InsertBaseAndVersionAsTheyAre) {
    EXPECT_EQ(dist_tag_url("https://r.example", "stable@rc"), "https://r.example/dist-tags/stable@rc.json");
    EXPECT_EQ(release_archive_url("https://r.example", "1.4.0"),
              "https://r.example/releases/1.4.0/orvane-bundle-1.4.0.tar.gz");
    EXPECT_EQ(image_digests_url("https://r.example", "1.4.0-rc2"),
              "https://r.example/releases/1.4.0-rc2/image-digests.tsv");
}

TEST(DistTagRule, OnlyTextsEndingInLowerCaseAtRcNeedResolving) {
    struct Row {
        const char* text;
        bool resolve;
    } rows[] = {{"stable@rc", true}, {"@rc", true},     {"beta@rc", true}, {"stable@RC", false},
                {"rc", false},       {"stable", false}, {"1.4.0-rc2", false}, {"x@rcx", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(needs_dist_tag(row.text), row.resolve);
    }
}

TEST(ReleaseVersion, AcceptsLettersDigitsAndFiveMarksOnly) {
    struct Row {
        const char* text;
        bool ok;
    } rows[] = {
        {"0.8.6.29", true}, {"stable@rc", true}, {"0.8.6-rc204", true}, {"v1_2+build", true}, {"7", true},
        {"", false},        {"-1.0", false},     {".1", false},         {"@rc", false},       {"1 2", false},
        {"1,2", false},     {"1.0/../x", false}, {"1.0\n", false},      {"\u00e91", false},   {"1\u00e9", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(is_release_version(row.text), row.ok);
        auto checked = check_release_version(row.text);
        if (row.ok) {
            EXPECT_TRUE(checked);
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), fmt::format("Version `{}` is not a release version (letters, digits and "
                                                   ". _ @ + - only)",
                                                   row.text));
        }
    }
}

TEST(ProxyText, BecomesAnHttpOrHttpsProxyWithDecodedCredentials) {
    struct Row {
        const char* name;
        const char* text;
        std::string url;
        std::optional<std::string> username;
        std::optional<std::string> password;
    } rows[] = {
        {"bare host and port", "10.0.0.5:3128", "http://10.0.0.5:3128/", std::nullopt, std::nullopt},
        {"bare name and port", "proxy.corp:8080", "http://proxy.corp:8080/", std::nullopt, std::nullopt},
        {"blanks around", "  http://10.0.0.5:3128  ", "http://10.0.0.5:3128/", std::nullopt, std::nullopt},
        {"https proxy", "https://proxy.corp", "https://proxy.corp/", std::nullopt, std::nullopt},
        {"percent-encoded credentials", "http://d%40m:p%2Fw%3A@10.0.0.5:3128", "http://10.0.0.5:3128/", "d@m",
         "p/w:"},
        {"bare with credentials", "op:pw@10.0.0.5:3128", "http://10.0.0.5:3128/", "op", "pw"},
        {"user without password sends nothing", "http://op@10.0.0.5:3128", "http://10.0.0.5:3128/", std::nullopt,
         std::nullopt},
        {"empty password still counts", "http://op:@10.0.0.5:3128", "http://10.0.0.5:3128/", "op", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto settings = parse_proxy(row.text);
        ASSERT_TRUE(settings) << settings.error();
        EXPECT_EQ(settings->url, row.url);
        EXPECT_EQ(settings->username, row.username);
        EXPECT_EQ(settings->password, row.password);
    }
}

TEST(ProxyText, IsRefusedWithItsPasswordHidden) {
    struct Row {
        const char* name;
        std::optional<std::string> text;
        std::string error;
    } rows[] = {
        {"socks scheme", "socks5://bob:hunter2@10.0.0.5:1080",
         "Invalid proxy URL: `socks5://***@10.0.0.5:1080`: the scheme `socks5` is not http or https"},
        {"ftp scheme", "ftp://proxy.corp", "Invalid proxy URL: `ftp://proxy.corp`: the scheme `ftp` is not http or https"},
        {"bad port, not retried as a host named http", "http://proxy.corp:99999",
         "Invalid proxy URL: `http://proxy.corp:99999`: Port number was not a decimal number between 0 and 65535"},
        {"slash inside the password", "http://bob:hun/ter2@10.0.0.5:3128",
         "Invalid proxy URL: `http://***@10.0.0.5:3128`: Port number was not a decimal number between 0 and "
         "65535"},
        {"no host", "http://:3128", "Invalid proxy URL: `http://:3128`: No host part in the URL"},
        {"blank inside, first error stands", "exa mple:80",
         "Invalid proxy URL: `exa mple:80`: Bad scheme"},
        // curl's parser reads one slash after the scheme as two: the user information
        // starts there, before any later "://".
        {"one slash after the scheme, a :// later", "http:/bob:hunter2@x@://y@10.0.0.5:3128",
         "Invalid proxy URL: `http:/***@10.0.0.5:3128`: Bad hostname"},
        // curl would have read only the text before the NUL.
        {"a NUL inside", std::string("http://bob:hunter2@10.0.0.5:3128\0/x", 35),
         std::string("Invalid proxy URL: `http://***@10.0.0.5:3128\0/x`: Malformed input to a URL function", 83)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto client = build_http_client(row.text);
        ASSERT_FALSE(client);
        EXPECT_EQ(client.error(), row.error);
        EXPECT_EQ(client.error().find("hunter2"), std::string::npos);
        EXPECT_EQ(client.error().find("ter2"), std::string::npos);
    }
}

TEST(TimeLimitSettings, AreWholeSecondsOrTheClientIsNotBuilt) {
    using std::chrono::seconds;
    struct Row {
        const char* name;
        std::optional<std::string> value;
        std::optional<seconds> limit;  // none: refused
    } rows[] = {
        {"unset", std::nullopt, seconds(30)},
        {"blank", " \t", seconds(30)},
        {"with blanks", " 5 ", seconds(5)},
        {"the largest", "86400", seconds(86400)},
        {"zero", "0", std::nullopt},
        {"beyond a day", "86401", std::nullopt},
        {"a fraction", "1.5", std::nullopt},
        {"negative", "-1", std::nullopt},
        {"a word", "soon", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScopedEnv var("OV_HTTP_CONNECT_TIMEOUT_SECS", row.value);
        auto limit = timeout_setting("OV_HTTP_CONNECT_TIMEOUT_SECS", kDefaultConnectTimeout);
        auto client = build_http_client(std::nullopt);
        if (row.limit) {
            ASSERT_TRUE(limit) << limit.error();
            EXPECT_EQ(*limit, *row.limit);
            EXPECT_TRUE(client) << client.error();
        } else {
            ASSERT_FALSE(client);
            EXPECT_EQ(client.error(),
                      fmt::format("Failed to build HTTP client: OV_HTTP_CONNECT_TIMEOUT_SECS must be a whole number "
                                  "of seconds from 1 to 86400, not \"{}\"",
                                  *row.value));
        }
    }
    ScopedEnv idle("OV_HTTP_IDLE_TIMEOUT_SECS", "never");
    auto client = build_http_client(std::nullopt);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error(), "Failed to build HTTP client: OV_HTTP_IDLE_TIMEOUT_SECS must be a whole number of "
                              "seconds from 1 to 86400, not \"never\"");
}

// Dist tags and proxies against the release server, over HTTP and HTTPS.
class ReleaseServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        certs_ = new test::TestCertificates();
        http_ = new ReleaseServer();
        https_ = new ReleaseServer(certs_);
    }
    static void TearDownTestSuite() {
        delete https_;
        delete http_;
        delete certs_;
    }
    void SetUp() override {
        http_->clear_switches();
        https_->clear_switches();
    }

    // Points OV_RELEASE_BASE_URL at a server (with blanks and a slash, as people write it).
    static std::unique_ptr<ScopedEnv> use(const ReleaseServer& server) {
        return std::make_unique<ScopedEnv>("OV_RELEASE_BASE_URL", " " + server.base_url() + "/ ");
    }

    static ReleaseServer& http() { return *http_; }
    static ReleaseServer& https() { return *https_; }

    NoProxyEnvironment env_;
    ScopedEnv trust_{"SSL_CERT_FILE", certs_->ca_file().string()};

private:
    static test::TestCertificates* certs_;
    static ReleaseServer* http_;
    static ReleaseServer* https_;
};

test::TestCertificates* ReleaseServerTest::certs_ = nullptr;
ReleaseServer* ReleaseServerTest::http_ = nullptr;
ReleaseServer* ReleaseServerTest::https_ = nullptr;

TEST_F(ReleaseServerTest, ResolvesDistTagsOrSaysWhyNot) {
    struct Row {
        const char* name;
        const char* requested;
        std::optional<std::string> document;  // none: no such file
        PathSwitches switches;
        Result<std::string> expected;
    } rows[] = {
        {"found among other keys", "stable@rc",
         R"({"channel": "stable", "version": "  2.1.0-rc3 ", "published": 1})", {}, "2.1.0-rc3"},
        {"rc anywhere in the text", "odd@rc", R"({"version": "rc-x-rc"})", {}, "rc-x-rc"},
        {"missing tag", "beta@rc", std::nullopt, {},
         fail("RC candidate 'beta@rc' not found or inaccessible (HTTP 404 Not Found)")},
        {"status without a phrase", "stable@rc", R"({"version": "2.1.0-rc3"})", {.status = 599},
         fail("RC candidate 'stable@rc' not found or inaccessible (HTTP 599 <unknown status code>)")},
        {"version twice", "stable@rc", R"({"version":"2.1.0-rc1","version":"2.1.0-rc2"})", {},
         fail("Failed to parse dist-tag JSON: duplicate field `version` at line 1 column 32")},
        {"version not a string", "stable@rc", R"({"version": 5})", {},
         fail("Failed to parse dist-tag JSON: invalid type: integer `5`, expected a string at line 1 column 13")},
        {"no version", "stable@rc", R"({"other": "x"})", {},
         fail("Failed to parse dist-tag JSON: missing field `version` at line 1 column 14")},
        {"blank version", "stable@rc", R"({"version": " \t "})", {}, fail("Resolved version from dist-tag was empty")},
        {"no -rc", "stable@rc", R"({"version": "2.1.0"})", {},
         fail("RC candidate 'stable@rc' contains an invalid version: 2.1.0")},
        {"-RC is not -rc", "stable@rc", R"({"version": "1.4.0-RC2"})", {},
         fail("RC candidate 'stable@rc' contains an invalid version: 1.4.0-RC2")},
    };
    auto base = use(http());
    auto client = build_http_client(std::nullopt);
    ASSERT_TRUE(client) << client.error();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string path = fmt::format("/dist-tags/{}.json", row.requested);
        std::filesystem::remove(http().root() / path.substr(1));
        if (row.document) http().put(path, *row.document);
        http().set(path, row.switches);
        EXPECT_EQ(shown(resolve_dist_tag(*client, row.requested)), shown(row.expected));
    }
    auto seen = http().requests_for("/dist-tags/beta@rc.json");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
}

TEST_F(ReleaseServerTest, ReportsFetchAndBodyFailuresWithTheClientsText) {
    auto client = build_http_client(std::nullopt);
    ASSERT_TRUE(client) << client.error();
    {
        SCOPED_TRACE("a dist tag larger than any dist tag");
        auto base = use(http());
        http().put("/dist-tags/huge@rc.json", R"({"version": "2.1.0-rc3", "pad": ")" +
                                                  std::string(kMaxDistTagBytes, ' ') + "\"}");
        EXPECT_EQ(shown(resolve_dist_tag(*client, "huge@rc")),
                  fmt::format("error: Failed to parse dist-tag JSON: {}: the reply is larger than 1048576 bytes",
                              http().url("/dist-tags/huge@rc.json")));
    }
    {
        SCOPED_TRACE("a server that never answers");
        test::SilentListener silent(test::SilentListener::Mode::connects_then_silent);
        ScopedEnv base("OV_RELEASE_BASE_URL", silent.url(""));
        ScopedEnv idle("OV_HTTP_IDLE_TIMEOUT_SECS", "1");
        auto quick = build_http_client(std::nullopt);
        ASSERT_TRUE(quick) << quick.error();
        EXPECT_EQ(shown(resolve_dist_tag(*quick, "stable@rc")),
                  "error: Failed to fetch dist-tag URL: " + silent.url("/dist-tags/stable@rc.json") +
                      ": nothing was received for 1 second");
    }
    {
        SCOPED_TRACE("body cut short");
        auto base = use(http());
        http().put("/dist-tags/cut@rc.json", R"({"version": "2.1.0-rc3"})");
        http().set("/dist-tags/cut@rc.json", {.truncate_after = 5});
        EXPECT_EQ(shown(resolve_dist_tag(*client, "cut@rc")),
                  "error: Failed to parse dist-tag JSON: " + http().url("/dist-tags/cut@rc.json") +
                      ": Transferred a partial file (transfer closed with 19 bytes remaining to read)");
    }
    {
        SCOPED_TRACE("server not trusted");
        auto base = use(https());
        ScopedEnv untrusted("SSL_CERT_FILE", std::nullopt);
        ScopedEnv no_dir("SSL_CERT_DIR", std::nullopt);
        auto plain = build_http_client(std::nullopt);
        ASSERT_TRUE(plain) << plain.error();
        EXPECT_EQ(shown(resolve_dist_tag(*plain, "stable@rc")),
                  "error: Failed to fetch dist-tag URL: " + https().url("/dist-tags/stable@rc.json") +
                      ": SSL peer certificate or SSH remote key was not OK (SSL certificate problem: unable to "
                      "get local issuer certificate)");
    }
}

TEST_F(ReleaseServerTest, ExplicitProxyCarriesHttpAndHttpsWithItsCredentials) {
    TinyProxy proxy(TinyProxy::Credentials{"op", "pa.ss"});
    // The environment would send everything elsewhere or nowhere: the explicit proxy wins.
    ScopedEnv http_env("HTTP_PROXY", "http://127.0.0.1:1");
    ScopedEnv https_env("https_proxy", "http://127.0.0.1:1");
    ScopedEnv no_env("NO_PROXY", "127.0.0.1");
    const std::string good = fmt::format("http://%6Fp:pa%2Ess@127.0.0.1:{}", proxy.port());
    const std::string bad = fmt::format("http://op:wrong@127.0.0.1:{}", proxy.port());

    for (ReleaseServer* server : {&http(), &https()}) {
        SCOPED_TRACE(server->base_url());
        auto base = use(*server);
        server->put("/dist-tags/proxied@rc.json", R"({"version": "3.0.0-rc1"})");
        auto client = build_http_client(good);
        ASSERT_TRUE(client) << client.error();
        EXPECT_EQ(shown(resolve_dist_tag(*client, "proxied@rc")), shown("3.0.0-rc1"));
        if (server == &http()) {
            EXPECT_TRUE(proxy.saw_request("GET " + server->url("/dist-tags/proxied@rc.json")));
        } else {
            EXPECT_TRUE(proxy.saw_request(fmt::format("CONNECT 127.0.0.1:{}", server->port())));
        }

        auto refused = build_http_client(bad);
        ASSERT_TRUE(refused) << refused.error();
        auto result = shown(resolve_dist_tag(*refused, "proxied@rc"));
        if (server == &http()) {
            EXPECT_EQ(result, "error: RC candidate 'proxied@rc' not found or inaccessible (HTTP 401 Unauthorized)");
        } else {
            EXPECT_EQ(result, "error: Failed to fetch dist-tag URL: " + server->url("/dist-tags/proxied@rc.json") +
                                  ": Failure when receiving data from the peer (CONNECT tunnel failed, "
                                  "response 401)");
        }
        EXPECT_EQ(server->requests_for("/dist-tags/proxied@rc.json").size(), 1u);
    }
}

TEST_F(ReleaseServerTest, BareHostAndPortProxiesHttpsToo) {
    TinyProxy proxy;
    auto base = use(https());
    https().put("/dist-tags/bare@rc.json", R"({"version": "3.0.0-rc2"})");
    auto client = build_http_client(fmt::format("127.0.0.1:{}", proxy.port()));
    ASSERT_TRUE(client) << client.error();
    EXPECT_EQ(shown(resolve_dist_tag(*client, "bare@rc")), shown("3.0.0-rc2"));
    EXPECT_TRUE(proxy.saw_request(fmt::format("CONNECT 127.0.0.1:{}", https().port())));
}

TEST_F(ReleaseServerTest, WithoutProxyTextTheEnvironmentDecides) {
    TinyProxy proxy;
    auto base = use(http());
    http().put("/dist-tags/env@rc.json", R"({"version": "3.0.0-rc3"})");
    ScopedEnv http_env("HTTP_PROXY", proxy.url());
    for (const std::optional<std::string>& text : {std::optional<std::string>(), std::optional<std::string>("   ")}) {
        SCOPED_TRACE(text ? "blank proxy text" : "no proxy text");
        size_t before = proxy.requests().size();
        auto client = build_http_client(text);
        ASSERT_TRUE(client) << client.error();
        EXPECT_EQ(shown(resolve_dist_tag(*client, "env@rc")), shown("3.0.0-rc3"));
        EXPECT_TRUE(test::wait_until([&] { return proxy.requests().size() == before + 1; },
                                     std::chrono::milliseconds(3000)));
    }
    {
        SCOPED_TRACE("NO_PROXY bypasses it");
        ScopedEnv no_env("no_proxy", "127.0.0.1");
        size_t before = proxy.requests().size();
        auto client = build_http_client(std::nullopt);
        ASSERT_TRUE(client) << client.error();
        EXPECT_EQ(shown(resolve_dist_tag(*client, "env@rc")), shown("3.0.0-rc3"));
        // The proxy logs a request as it takes it, before it forwards it: had this one gone
        // through the proxy, its line would stand before the answer came back.
        EXPECT_EQ(proxy.requests().size(), before);
    }
}

}  // namespace
}  // namespace baydock::pipeline
