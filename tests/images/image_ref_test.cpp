// The digest-list format and the reference rules, as tables of cases.
#include "images/image_ref.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/printers.hpp"

namespace baydock::images {

namespace {

// Builds an expected entry for the tables; the digest defaults to nullopt, which is how a
// reference line with no digest field is expected to parse.
DigestEntry entry(std::string ref, std::optional<std::string> digest = std::nullopt) {
    return DigestEntry{std::move(ref), std::move(digest)};
}

// EXPECT_EQ compares whole vectors, so every row fixes the count, the order and the duplicates of
// the entries, not just their content.
TEST(ParseImageDigests, ReadsEachImageLineByTheFileRules) {
    struct Row {
        const char* name;
        std::string text;
        std::vector<DigestEntry> expected;
    };
    // The rows pin down the field rules. A # marks a comment only where the trimmed line begins,
    // so after a tab it is digest text. Every leading @ is stripped, so "@@sha256:cc" gives
    // "sha256:cc". A digest field left empty after trimming and stripping gives nullopt, not an
    // empty string. Only a tab separates fields, so "a:1@sha256:aa" stays whole as the reference.
    // A line holding only U+3000 is expected to count as blank too.
    const std::vector<Row> rows = {
        {"only comments, blank lines and white space give nothing",
         "# images\n\n   \t \n  # indented comment\n\u3000\n", {}},
        {"an empty file gives nothing", "", {}},
        {"a reference alone has no digest", "registry.example/app:1\n", {entry("registry.example/app:1")}},
        {"the second field is the digest, with or without leading @",
         "a:1\tsha256:aa\nb:2\t@sha256:bb\nc:3\t@@sha256:cc\n",
         {entry("a:1", "sha256:aa"), entry("b:2", "sha256:bb"), entry("c:3", "sha256:cc")}},
        {"a # after a tab is a digest, not a comment", "a:1\t#not-a-comment\n", {entry("a:1", "#not-a-comment")}},
        {"a third field is ignored", "a:1\tsha256:aa\textra\tmore\n", {entry("a:1", "sha256:aa")}},
        {"a trailing tab alone gives no digest", "a:1\t\n", {entry("a:1")}},
        {"a digest field of only @ and blanks gives no digest", "a:1\t @ \nb:1\t@\n", {entry("a:1"), entry("b:1")}},
        {"fields are trimmed", "  a:1 \t sha256:aa  \t x\n", {entry("a:1", "sha256:aa")}},
        {"a leading tab is trimmed away with the line", "\ta:1\tsha256:aa\n", {entry("a:1", "sha256:aa")}},
        {"CRLF lines parse like LF lines", "a:1\tsha256:aa\r\nb:2\r\n", {entry("a:1", "sha256:aa"), entry("b:2")}},
        {"the last line needs no line feed", "a:1\nb:2", {entry("a:1"), entry("b:2")}},
        {"duplicates stay separate and keep file order", "b:2\na:1\nb:2\n", {entry("b:2"), entry("a:1"), entry("b:2")}},
        {"a digest in the reference stays in the reference", "a:1@sha256:aa\n", {entry("a:1@sha256:aa")}},
    };
    for (const auto& row : rows) {
        // Labels any failure with the row's name, since every row fails at the same source line.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(parse_image_digests(row.text), row.expected);
    }
}

// Each row checks all five reference functions against one input, so their rules can be compared
// side by side.
TEST(ImageRef, TakesReferencesApartByTheirText) {
    struct Row {
        const char* name;
        std::string ref;
        std::string without_digest;
        std::optional<std::string> digest;
        bool has_tag;
        std::string without_tag;
        std::string normalized;
    };
    // Prefixes are stripped in a fixed order, each at most once.
    // "docker.io/index.docker.io/registry-1.docker.io/library/x:1" loses docker.io/, then
    // index.docker.io/, then registry-1.docker.io/, then library/, leaving "x:1". In
    // "registry-1.docker.io/docker.io/x:1" only the first prefix matches, so the result is
    // "docker.io/x:1". A tag is sought only after the last slash, so ":5000" is a port. Its first
    // colon cuts there, so "host/app:1:2" loses ":1:2" without its tag, yet normalizes to itself.
    // Trimming applies to the tag and normalize rules only, so " app:1 " keeps its blanks without
    // a digest.
    const std::vector<Row> rows = {
        {"a bare official name", "nginx", "nginx", std::nullopt, false, "nginx", "nginx:latest"},
        {"the official namespace", "library/nginx", "library/nginx", std::nullopt, false, "library/nginx",
         "nginx:latest"},
        {"an explicit latest tag", "nginx:latest", "nginx:latest", std::nullopt, true, "nginx", "nginx:latest"},
        {"the short registry name", "docker.io/library/nginx", "docker.io/library/nginx", std::nullopt, false,
         "docker.io/library/nginx", "nginx:latest"},
        {"the index host", "index.docker.io/nginx:latest", "index.docker.io/nginx:latest", std::nullopt, true,
         "index.docker.io/nginx", "nginx:latest"},
        {"the registry host", "registry-1.docker.io/library/nginx", "registry-1.docker.io/library/nginx",
         std::nullopt, false, "registry-1.docker.io/library/nginx", "nginx:latest"},
        {"prefixes are removed in order, each once", "docker.io/index.docker.io/registry-1.docker.io/library/x:1",
         "docker.io/index.docker.io/registry-1.docker.io/library/x:1", std::nullopt, true,
         "docker.io/index.docker.io/registry-1.docker.io/library/x", "x:1"},
        {"a prefix out of order stays", "registry-1.docker.io/docker.io/x:1", "registry-1.docker.io/docker.io/x:1",
         std::nullopt, true, "registry-1.docker.io/docker.io/x", "docker.io/x:1"},
        {"a host that only begins like the registry is kept", "docker.iox/app:1", "docker.iox/app:1", std::nullopt,
         true, "docker.iox/app", "docker.iox/app:1"},
        {"a kept tag", "nginx:1.25", "nginx:1.25", std::nullopt, true, "nginx", "nginx:1.25"},
        {"a registry port is not a tag", "registry.example:5000/team/app", "registry.example:5000/team/app",
         std::nullopt, false, "registry.example:5000/team/app", "registry.example:5000/team/app:latest"},
        {"a port and a tag", "registry.example:5000/team/app:2", "registry.example:5000/team/app:2", std::nullopt,
         true, "registry.example:5000/team/app", "registry.example:5000/team/app:2"},
        {"a tag and a digest", "app:2@sha256:ab", "app:2", "sha256:ab", true, "app", "app:2"},
        {"a digest without tag: its colon is no tag", "registry.example/app@sha256:ab", "registry.example/app",
         "sha256:ab", false, "registry.example/app", "registry.example/app:latest"},
        {"only the first @ splits", "app:1@a@b", "app:1", "a@b", true, "app", "app:1"},
        {"a trailing @ is an empty digest", "app:1@", "app:1", "", true, "app", "app:1"},
        {"trimming is for the last two rules only", " app:1 ", " app:1 ", std::nullopt, true, "app", "app:1"},
        {"the first colon of the last segment cuts the tag", "host/app:1:2", "host/app:1:2", std::nullopt, true,
         "host/app", "host/app:1:2"},
    };
    // The same row feeds every call, so a change to one rule shows up against the others in a
    // single failure trace.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ref_without_digest(row.ref), row.without_digest);
        EXPECT_EQ(ref_digest(row.ref), row.digest);
        EXPECT_EQ(ref_has_tag(row.ref), row.has_tag);
        EXPECT_EQ(ref_without_tag(row.ref), row.without_tag);
        EXPECT_EQ(normalize_image_ref(row.ref), row.normalized);
    }
}

// Normalization must give one key for all these spellings: the registry and library prefixes are
// dropped, the digest is removed, surrounding white space is trimmed and a missing tag becomes
// latest.
TEST(ImageRef, EquivalentSpellingsNormaliseAlike) {
    const std::vector<std::string> spellings = {
        "nginx", "library/nginx", "nginx:latest", "docker.io/nginx", "docker.io/library/nginx:latest",
        "index.docker.io/library/nginx", "registry-1.docker.io/nginx:latest", "nginx@sha256:ab", "\tnginx \n"};
    for (const auto& s : spellings) {
        SCOPED_TRACE(s);
        EXPECT_EQ(normalize_image_ref(s), "nginx:latest");
    }
    // Dropping the digest must not touch an explicit tag, so both spellings reduce to "app:2"
    // rather than gaining latest.
    EXPECT_EQ(normalize_image_ref("app:2@sha256:ab"), normalize_image_ref("app:2"));
}

}  // namespace
}  // namespace baydock::images
