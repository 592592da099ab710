// known_hosts matching without a server: OpenSSH's host patterns, and the verdict for a
// key read from a file (the SFTP upload test checks the same against a real sshd).
#include "main/commands/known_hosts.hpp"

#include <gtest/gtest.h>

#include <libssh2.h>

#include <string>

#include "support/test_support.hpp"

namespace baydock::commands {
namespace {

// Each row gives host_patterns_match one comma-separated pattern list and one host name. Rows
// cover letter case, `*` and `?` wildcards, brackets taken literally together with a port, `!`
// negation, and empty items between commas. SCOPED_TRACE prints the row's name with any failing
// expectation, so a failure points to its row.
TEST(KnownHosts, MatchesHostPatternsAsOpenSsh) {
    struct Row {
        const char* name;
        const char* patterns;
        const char* host;
        bool matches;
    };
    const Row rows[] = {
        {"an exact name", "host.example", "host.example", true},
        {"letter case is ignored", "HOST.Example", "host.example", true},
        {"a star spans dots", "*.example", "a.b.example", true},
        {"a question mark is one character", "[127.0.0.?]:2222", "[127.0.0.1]:2222", true},
        {"brackets are no character class", "[127.0.0.1]:2222", "[127.0.0.1]:2222", true},
        {"a name without the port is another name", "127.0.0.1", "[127.0.0.1]:2222", false},
        {"a negated pattern wins", "*,!bad.example", "bad.example", false},
        {"negations alone match nothing", "!bad.example", "good.example", false},
        {"empty patterns between commas", ",,host,", "host", true},
        {"a star where the name holds a star", "*", "*x", true},
        {"a star after a star the name also holds", "a*", "a*b", true},
        {"a question mark where the name holds one", "?b", "?b", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(host_patterns_match(row.patterns, row.host), row.matches);
    }
}

// An ed25519 key as known_hosts writes it and as the server offers it (raw).
constexpr const char* kKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFUq4kaz6bPbsoIkrC+HFlW0P8iqOEgqihVBOYbp8Pdt";
// The length is passed explicitly because the literal holds zero bytes, and the pointer-only
// constructor would stop at the first one.
const std::string kRawKey(
    "\x00\x00\x00\x0bssh-ed25519\x00\x00\x00\x20\x55\x2a\xe2\x46\xb3\xe9\xb3\xdb\xb2\x82\x24\xac\x2f\x87\x16\x55\xb4"
    "\x3f\xc8\xaa\x38\x48\x2a\x8a\x15\x41\x39\x86\xe9\xf0\xf7\x6d",
    51);

TEST(KnownHosts, GivesTheVerdictOfTheFileForTheOfferedKey) {
    const std::string name = "[127.0.0.1]:2222";
    const std::string other = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAINWDASFvL5aiNTP9VKRLe0CA/DoCwetg0pfrTL1SKqpJ";
    struct Row {
        const char* name;
        std::string file;
        std::string key;
        HostKeyVerdict verdict;
    };
    // In the revoked row the `@revoked` line comes first and a plain entry with the same key
    // follows, so the revoked verdict has to win over known. The unknown row's entry names the
    // host with port 22, not 2222.
    const Row rows[] = {
        {"an entry with the key", name + " " + kKey + "\n", kRawKey, HostKeyVerdict::known},
        {"an entry with another key", name + " " + other + "\n", kRawKey, HostKeyVerdict::changed},
        {"a revoked key", std::string("@revoked * ") + kKey + "\n" + name + " " + kKey + "\n", kRawKey,
         HostKeyVerdict::revoked},
        {"no entry for the name", std::string("[127.0.0.1]:22 ") + kKey + "\n", kRawKey, HostKeyVerdict::unknown},
        // libssh2 leaked memory for such a line; ssh skips it, and so do we.
        {"a hashed name that is no base64 is skipped, the entries after it count",
         std::string("|1|F1E1KeoE/eEWhi57WpGv4OdiO6Y=|3988QV0VE8w'ZL7suNrYQLITLCg= ") + kKey + "\n" + name + " " +
             kKey + "\n",
         kRawKey, HostKeyVerdict::known},
        // libssh2 would measure an empty key with strlen.
        {"an empty key is never known", name + " " + kKey + "\n", "", HostKeyVerdict::unknown},
    };
    // One library init and one session serve every row; the session is freed only after the loop.
    libssh2_init(0);
    LIBSSH2_SESSION* session = libssh2_session_init();
    ASSERT_NE(session, nullptr);
    test::TempDir dir;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The same path is overwritten for each row, so a row never sees the previous row's
        // entries.
        test::write_text(dir / "known_hosts", row.file);
        auto verdict = check_known_host(session, dir / "known_hosts", name, row.key, LIBSSH2_HOSTKEY_TYPE_ED25519);
        // check_known_host returns a result: when it holds an error, that text is printed instead
        // of a verdict being compared.
        ASSERT_TRUE(verdict) << verdict.error();
        EXPECT_EQ(*verdict, row.verdict);
    }
    libssh2_session_free(session);
}

}  // namespace
}  // namespace baydock::commands
