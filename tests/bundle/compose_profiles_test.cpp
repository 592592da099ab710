// Compose profiles: reading docker-compose.yml, the selection rules and the filtering of a
// staging folder, checked byte for byte on small hand-written folders.
#include "bundle/compose_profiles.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace baydock::bundle {
namespace {

using Names = std::vector<std::string>;

TEST(RepositoryShortName, KeepsTheLastTwoPathPiecesWithoutTagOrDigest) {
    struct Row {
        const char* reference;
        const char* expected;
    };
    const Row rows[] = {
        {"mirror/team/app:1.2", "team/app"},
        {"app:3", "app"},
        {"team/app", "team/app"},
        {"registry:5000/team/app:1", "team/app"},
        {"127.0.0.1:5000/app", "127.0.0.1:5000/app"},
        {"team/app@sha256:0a1b", "team/app"},
        {"team/app:2@sha256:0a1b", "team/app"},
        {" team/app:2 ", "team/app"},
        {"a/b/c/d", "c/d"},
        {"/app", "/app"},
        {"", ""},
    };
    for (const auto& row : rows) {
        // The trace labels any failure with its reference, so a failing row can be found among the
        // others.
        SCOPED_TRACE(row.reference);
        EXPECT_EQ(repository_short_name(row.reference), row.expected);
    }
}

// next_requested_profile works as a cursor: each call moves position past the name it returns and
// past any blank or "base" entries before it, and returns nothing once the list is used up.
// Trimming removes Unicode white space such as the no-break space as well as ASCII spaces, tabs
// and newlines. Only the exact lower-case "base" is dropped, so "Base" and "all" come through as
// ordinary names.
TEST(NextRequestedProfile, YieldsTrimmedNamesAndSkipsBlanksAndBase) {
    const Names names{"  a ", "", " \t", "base", "\u00a0base\u2003", "all", "Base", "\u3000b\n"};
    std::vector<std::string> seen;
    size_t position = 0;
    while (auto name = next_requested_profile(names, position)) seen.emplace_back(*name);
    EXPECT_EQ(seen, (Names{"a", "all", "Base", "b"}));
    // The cursor ends exactly at the size, and one more call still returns nothing rather than
    // reading past the list.
    EXPECT_EQ(position, names.size());
    EXPECT_FALSE(next_requested_profile(names, position));
}

// Each row checks select_profiles and profiles_spec_text together. The selection is trimmed,
// deduplicated and byte-sorted. The spec text is "all" whenever the selection holds every known
// name, and with no known names that includes an empty selection. Otherwise it is "none" for an
// empty selection or the names joined by commas. For example, {"b", "B", "a"} sorts to "B,a,b"
// because capitals come first in byte order.
TEST(SelectProfiles, SelectionAndSpecTextFollowTheRequest) {
    struct Row {
        const char* name;
        Names requested;
        Names known;
        Names selected;
        const char* spec;
    };
    // The known profiles most rows share; selecting both of them is what makes the spec "all".
    const Names both{"analytics", "storage"};
    const Row rows[] = {
        {"all brings every known name", {"all"}, both, both, "all"},
        {"names are trimmed, deduplicated and sorted; base and blanks vanish",
         {"storage", " analytics ", "storage", "base", ""}, both, both, "all"},
        {"one name", {"storage"}, both, {"storage"}, "storage"},
        {"an empty request selects nothing", {}, both, {}, "none"},
        {"unknown names stay beside all", {"all", "extra"}, both, {"analytics", "extra", "storage"}, "all"},
        {"all with spaces is still all", {" all\t"}, both, both, "all"},
        {"All with a capital is an ordinary name", {"All"}, both, {"All"}, "All"},
        {"no known profiles: all for an empty request", {}, {}, {}, "all"},
        {"no known profiles: all for an unknown name", {"extra"}, {}, {"extra"}, "all"},
        {"byte order puts capitals first", {"b", "B", "a"}, both, {"B", "a", "b"}, "B,a,b"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The known names go in as a span, which is what lets the spec text collapse to "all";
        // passing nullopt instead gives no known names to compare against.
        auto selected = select_profiles(row.requested, row.known);
        EXPECT_EQ(selected, row.selected);
        EXPECT_EQ(profiles_spec_text(selected, std::span<const std::string>(row.known)), row.spec);
    }
}

// With no known names given, the text can never be "all": it is the comma-joined list, or "none"
// when the list is empty.
TEST(ProfilesSpecText, WithoutKnownNamesIsTheListOrNone) {
    EXPECT_EQ(profiles_spec_text(Names{"a", "b"}, std::nullopt), "a,b");
    EXPECT_EQ(profiles_spec_text(Names{}, std::nullopt), "none");
}

// list_compose_profiles collects profile names only from entries under services, so the list under
// the x-other key is ignored. Names are trimmed, empty and all-space entries are dropped, and
// duplicates such as " storage " and storage appear once. Unlike a request, "base" and "all" are
// kept as plain names here. Byte order puts "Zed" before "all".
TEST(ListComposeProfiles, ReportsDistinctTrimmedNamesInByteOrder) {
    const char* compose = R"(services:
  a:
    image: team/a:1
    profiles: [storage, " analytics", "", "  "]
  b:
    profiles: [" storage ", base, all, Zed]
  c:
    image: team/c:1
  d:
    profiles: []
x-other: {profiles: [ignored]}
)";
    auto names = list_compose_profiles(compose);
    // The assert stops the test and prints the parser's message, so the dereference below never
    // meets an error value.
    ASSERT_TRUE(names) << names.error();
    EXPECT_EQ(*names, (Names{"Zed", "all", "analytics", "base", "storage"}));
}

// Keys other than image and profiles, such as ports, image_extra and the top-level version, are
// skipped. A missing profiles key stays unset, while "profiles: []" gives an empty list. A service
// with no body, "~" and null all leave both fields unset, but the quoted "null" is the four-letter
// text. When a service name repeats, the later web entry wins.
TEST(ParseComposeFile, ReadsImagesAndTellsAbsentProfilesFromAnEmptyList) {
    const char* compose = R"(version: "3.9"
services:
  web:
    image: team/web:1
    ports: ["80:80"]
    image_extra: ignored
  cache:
    image: team/cache:2
    profiles: []
  bare:
  nulls:
    image: ~
    profiles: null
  web:
    image: team/web:2
    profiles: [analytics]
  quoted:
    image: "null"
)";
    auto file = parse_compose_file(compose);
    ASSERT_TRUE(file) << file.error();
    // Each ComposeService is written as {image, profiles}; "{}" leaves both unset.
    std::map<std::string, ComposeService> expected{
        {"web", {"team/web:2", Names{"analytics"}}},  // the later entry replaces the earlier
        {"cache", {"team/cache:2", Names{}}},
        {"bare", {}},
        {"nulls", {}},
        {"quoted", {"null", std::nullopt}},
    };
    EXPECT_EQ(file->services, expected);

    // A services key with no value parses as an empty map, not as an error.
    auto empty = parse_compose_file("services:\n");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->services.empty());
}

// Merge keys "<<" copy fields from the maps they name. A key written in the service itself wins
// over a merged one, even when it comes before the "<<". In a list of merges the earlier map wins,
// and later maps only fill fields still missing. Merges carry through anchors that are merged
// themselves, as with nested. The "!!merge" tag merges too, but a quoted "<<" is an ordinary
// unknown key and is ignored.
TEST(ParseComposeFile, AppliesMergeKeysLikeDockerCompose) {
    const char* compose = R"(x-base: &base
  image: team/base:1
  profiles: [analytics]
x-storage: &storage
  image: team/storage:1
  profiles: [storage]
x-derived: &derived
  <<: *storage
  image: team/derived:1
services:
  plain:
    <<: *base
  explicit-wins:
    image: team/own:1
    <<: *base
  earlier-in-list-wins:
    <<: [*storage, *base]
  list-fills-gaps:
    <<: [{image: team/first:1}, *base]
  nested:
    <<: *derived
  inline:
    <<: {profiles: [inline]}
  quoted:
    "<<": *base
  tagged:
    !!merge <<: *base
)";
    auto file = parse_compose_file(compose);
    ASSERT_TRUE(file) << file.error();
    std::map<std::string, ComposeService> expected{
        {"plain", {"team/base:1", Names{"analytics"}}},
        {"explicit-wins", {"team/own:1", Names{"analytics"}}},
        {"earlier-in-list-wins", {"team/storage:1", Names{"storage"}}},
        {"list-fills-gaps", {"team/first:1", Names{"analytics"}}},
        {"nested", {"team/derived:1", Names{"storage"}}},
        {"inline", {std::nullopt, Names{"inline"}}},
        {"quoted", {}},  // a quoted "<<" is an ordinary key
        {"tagged", {"team/base:1", Names{"analytics"}}},
    };
    EXPECT_EQ(file->services, expected);

    // Services themselves can come from a merged map of services.
    auto merged_services = parse_compose_file(R"(x-common: &common
  db: {image: team/db:1}
services:
  <<: *common
  web: {image: team/web:1}
)");
    ASSERT_TRUE(merged_services) << merged_services.error();
    // The merged db service and the explicit web service both land in the one services map.
    EXPECT_EQ(merged_services->services.size(), 2u);
    EXPECT_EQ(merged_services->services.at("db").image, "team/db:1");
}

// Every message carries the fixed "Failed to parse docker-compose.yml: " prefix and, where there
// is one, a dotted path to the offending node such as services.web.profiles[1]. Most also give a
// line and column. Errors found before a node exists, such as an empty document, a second document
// or bad UTF-8, have no position. A second document is refused even when it is empty or follows an
// end marker. An error inside merged content points at the anchored map, not at the "<<".
TEST(ParseComposeFile, RejectsMalformedDocumentsWithTheReason) {
    struct Row {
        const char* name;
        std::string text;
        const char* error;
    };
    const Row rows[] = {
        {"no services key", "version: '3'\nnetworks: {}\n", "missing field `services` at line 1 column 1"},
        {"an empty document", "", "missing field `services`"},
        {"a comment only", "# nothing\n", "missing field `services`"},
        {"a document that is a list", "- services\n",
         "invalid type: sequence, expected struct ComposeFile at line 1 column 1"},
        {"a document that is a text", "services\n",
         "invalid type: string \"services\", expected struct ComposeFile at line 1 column 1"},
        {"services twice", "services: {}\nservices: {}\n", "duplicate field `services` at line 2 column 1"},
        {"image twice", "services:\n  web:\n    image: a\n    image: b\n",
         "services.web: duplicate field `image` at line 4 column 5"},
        {"profiles twice", "services:\n  web:\n    profiles: [a]\n    profiles: [a]\n",
         "services.web: duplicate field `profiles` at line 4 column 5"},
        {"services as a list", "services:\n  - web\n",
         "services: invalid type: sequence, expected a map at line 2 column 3"},
        {"a service that is a text", "services:\n  web: nginx\n",
         "services.web: invalid type: string \"nginx\", expected struct ComposeService at line 2 column 8"},
        {"profiles as a text", "services:\n  web:\n    profiles: storage\n",
         "services.web.profiles: invalid type: string \"storage\", expected a sequence at line 3 column 15"},
        {"a profile that is a list", "services:\n  web:\n    profiles: [a, [b]]\n",
         "services.web.profiles[1]: invalid type: sequence, expected a string at line 3 column 19"},
        {"an image that is a map", "services:\n  web:\n    image: {name: x}\n",
         "services.web.image: invalid type: map, expected a string at line 3 column 12"},
        {"a service name that is a list", "services:\n  [a]: {}\n",
         "services: invalid type: sequence, expected a service name at line 2 column 3"},
        {"a merge of a text", "services:\n  web:\n    <<: nginx\n",
         "services.web: map merge requires map or sequence of maps as the value at line 3 column 9"},
        {"a merge that merges itself", "services:\n  web: &web\n    <<: *web\n",
         "services.web: recursive merge key at line 2 column 8"},
        {"a duplicate image brought in by a merge", "x: &x\n  image: a\n  image: b\nservices:\n  web:\n    <<: *x\n",
         "services.web: duplicate field `image` at line 3 column 3"},
        {"two documents", "services: {}\n---\nservices: {}\n",
         "deserializing from YAML containing more than one document is not supported"},
        {"broken syntax", "services:\n  web: [a\n",
         "did not find expected ',' or ']' at line 3 column 1 (while parsing a flow sequence at line 2 column 8)"},
        {"a lone comma", ",",
         "did not find expected node content at line 1 column 1 (while parsing a block node at line 1 column 1)"},
        {"a lone closing bracket", "]",
         "did not find expected node content at line 1 column 1 (while parsing a block node at line 1 column 1)"},
        {"a comma after the services", "services: {},\n",
         "did not find expected key at line 1 column 13 (while parsing a block mapping at line 1 column 1)"},
        {"a value inside a plain scalar", "services: a: b\n",
         "mapping values are not allowed in this context at line 1 column 12"},
        {"a tab that starts a token", "services:\n\t- web\n",
         "found character that cannot start any token at line 2 column 1 (while scanning for the next token at line 2 "
         "column 1)"},
        {"a control character", "services:\n  web: \x01\n", "control characters are not allowed at line 2 column 8"},
        {"an alias of no anchor", "services:\n  web: *nothing\n", "found undefined alias `nothing` at line 2 column 8"},
        {"a second document after an end marker", "services: {}\n...\n---\nservices: {}\n",
         "deserializing from YAML containing more than one document is not supported"},
        {"an empty second document", "services: {}\n---\n",
         "deserializing from YAML containing more than one document is not supported"},
        {"bytes that are not UTF-8", "services:\n  web:\n    image: \xff\n", "stream did not contain valid UTF-8"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The text is a std::string, so the raw bytes in the control-character and UTF-8 rows
        // reach the parser unchanged.
        auto file = parse_compose_file(row.text);
        ASSERT_FALSE(file);
        EXPECT_EQ(file.error(), std::string("Failed to parse docker-compose.yml: ") + row.error);
    }
}

// Three limits end hostile input with an error instead of letting it run: nesting depth, how far
// merge keys expand, and a budget of 1,000,000 map entries and list items read. An alias's items
// are charged again each time the alias is read.
TEST(ParseComposeFile, EndsRunawayNestingAndMergesWithAnError) {
    // There are 100000 unclosed brackets, and the depth limit is reported rather than the missing
    // closers.
    auto deep = parse_compose_file("services: " + std::string(100000, '['));
    ASSERT_FALSE(deep);
    EXPECT_TRUE(deep.error().starts_with("Failed to parse docker-compose.yml: recursion limit exceeded"))
        << deep.error();

    // Each level merges the previous one twice: 2^40 merges if nothing stopped it.
    std::string bomb = "a0: &a0 {image: x}\n";
    // In fmt, "{{" and "}}" are literal braces, so each line reads "a{i}: &a{i} {<<: [*a{i-1},
    // *a{i-1}]}". Level 1 merges a0 twice and level 2 merges it four times, so level 40 would
    // merge it 2^40 times.
    for (int i = 1; i <= 40; ++i) bomb += fmt::format("a{}: &a{} {{<<: [*a{}, *a{}]}}\n", i, i, i - 1, i - 1);
    bomb += "services:\n  web:\n    <<: *a40\n";
    auto exploded = parse_compose_file(bomb);
    ASSERT_FALSE(exploded);
    // Only the start of the message is pinned.
    EXPECT_TRUE(exploded.error().starts_with("Failed to parse docker-compose.yml: services.web: merge keys expand too far"))
        << exploded.error();

    // One long list named by every service: each one would copy it again.
    std::string shared = "x-p: &p [";
    // This builds "p, p, ..., p" with 1000 items; the first item gets no leading comma.
    for (int i = 0; i < 1000; ++i) shared += i ? ", p" : "p";
    shared += "]\nservices:\n";
    // There are 2000 services, each aliasing the 1000-item list, which would be 2,000,000 item
    // reads, twice the budget. Which service crosses the limit is not pinned, so only the tail of
    // the message is searched for.
    for (int i = 0; i < 2000; ++i) shared += fmt::format("  s{}: {{profiles: *p}}\n", i);
    auto copied = parse_compose_file(shared);
    ASSERT_FALSE(copied);
    EXPECT_NE(copied.error().find(".profiles: more than 1000000 map entries and list items to read (an alias's are "
                                  "read again wherever it is used) at line 1 column 10"),
              std::string::npos)
        << copied.error();

    // Nine levels of ten aliases each: a billion nodes if aliases were copies. Nothing
    // reads the extension key, so the file costs what its text costs.
    std::string laughs = "x-0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
    // Each level lists ten aliases of the level below, so the node count grows tenfold per level
    // if aliases were expanded.
    for (int i = 1; i <= 9; ++i) {
        laughs += fmt::format("x-{}: &l{} [", i, i);
        // Writes "*l{i-1}" ten times, with a comma and space before every alias but the first.
        for (int k = 0; k < 10; ++k) laughs += fmt::format("{}*l{}", k ? ", " : "", i - 1);
        laughs += "]\n";
    }
    auto laughed = parse_compose_file(laughs + "services:\n  web: {image: team/web:1, profiles: *l0}\n");
    ASSERT_TRUE(laughed) << laughed.error();
    // Reading the ten-item list through *l0 costs only ten items, well inside the budget.
    EXPECT_EQ(laughed->services.at("web").profiles->size(), 10u);
    // Reading *l9 fails at its first item, which is a list where a string is wanted, so the type
    // error comes before the expansion cost. The reported position is where the aliased list l8 is
    // anchored, not where the alias is written in services.
    auto read_laughs = parse_compose_file(laughs + "services:\n  web: {profiles: *l9}\n");
    ASSERT_FALSE(read_laughs);
    EXPECT_EQ(read_laughs.error(),
              "Failed to parse docker-compose.yml: services.web.profiles[0]: invalid type: sequence, expected a string "
              "at line 9 column 6");
}

// The compose file most selection cases share: a base service, one service per profile,
// one that belongs to no selection, and one whose profile is written with spaces.
constexpr const char* kCompose = R"(services:
  core:
    image: team/core:1
  worker:
  analytics:
    image: mirror/team/analytics:2
    profiles: [analytics]
  seaweedfs:
    image: team/seaweedfs:3
    profiles: [storage]
  cache:
    image: team/cache:2
    profiles: []
  spaced:
    image: team/spaced:1
    profiles: [" storage "]
)";

// Each line is an image reference, optionally followed by a tab and a digest, and it is matched to
// services by short name. The seaweedfs line has another registry and tag yet still shares the
// short name team/seaweedfs. The other/unlisted line matches no service, and the comment line
// matches nothing.
constexpr const char* kDigests =
    "team/core:1\tsha256:c0\n"
    "team/analytics:2\tsha256:a2\n"
    "registry.example/team/seaweedfs:3.1\n"
    "team/cache:2\n"
    "team/spaced:1\n"
    "other/unlisted:5\n"
    "# comment line\n";

// compose or digests left as nullopt means that file is not created in the folder; bundle_profiles
// is the expected text of both the bundle-profiles file and the returned spec.
struct SelectionRow {
    const char* name;
    std::optional<std::string> compose;
    std::optional<std::string> digests;
    Names requested;
    Names selected;
    const char* bundle_profiles;
    std::optional<std::string> filtered;  // the digest list afterwards; none: no such file
};

// Each row gets a fresh folder holding only the files it names. The result is checked four ways:
// the selection, the written spec file, the returned compose file against an independent parse,
// and the digest list afterwards or its absence.
void run_selection(const SelectionRow& row) {
    SCOPED_TRACE(row.name);
    test::TempDir dir;
    if (row.compose) test::write_text(dir / "docker-compose.yml", *row.compose);
    if (row.digests) test::write_text(dir / "image-digests.tsv", *row.digests);
    auto selected = apply_profile_selection(dir.path(), row.requested);
    ASSERT_TRUE(selected) << selected.error();
    EXPECT_EQ(selected->profiles, row.selected);
    EXPECT_EQ(test::read_text(dir / "bundle-profiles"), row.bundle_profiles);
    // What was written is what the later steps are handed.
    EXPECT_EQ(selected->spec, row.bundle_profiles);
    if (row.compose) {
        auto parsed = parse_compose_file(*row.compose);
        // Comparing an optional with a value is true only when the optional holds a file equal to
        // it, so a missing compose result fails here.
        EXPECT_TRUE(parsed && selected->compose == *parsed);
    } else {
        // With no compose file, the selection still succeeds and simply carries no parsed file.
        EXPECT_FALSE(selected->compose);
    }
    if (row.filtered) {
        EXPECT_EQ(test::read_text(dir / "image-digests.tsv"), *row.filtered);
    } else {
        // No digest list is created when none existed.
        EXPECT_FALSE(std::filesystem::exists(dir / "image-digests.tsv"));
    }
}

// A digest line is dropped only when its short name belongs to services left out of the selection
// and to no kept service. Lines of services without a profiles key, lines matching no service, and
// comments stay. cache, with "profiles: []", is left out even under all. spaced is also dropped
// under all, since its raw " storage " entry matches no selected name. Kept lines keep their inner
// spacing, but a rewrite ends each with "\n" and drops blank and all-space lines. With no compose
// file, the list is left byte for byte as it was.
TEST(ApplyProfileSelection, WritesTheSpecAndKeepsOnlyTheSelectedServicesLines) {
    const Names both{"analytics", "storage"};
    const SelectionRow rows[] = {
        {"all keeps every profiled image but the one in no selection and the spaced one", kCompose, kDigests,
         {"all"}, both, "all",
         "team/core:1\tsha256:c0\n"
         "team/analytics:2\tsha256:a2\n"
         "registry.example/team/seaweedfs:3.1\n"
         "other/unlisted:5\n"
         "# comment line\n"},
        {"a messy request still means all", kCompose, kDigests, {"storage", " analytics ", "storage", "base", ""},
         both, "all",
         "team/core:1\tsha256:c0\n"
         "team/analytics:2\tsha256:a2\n"
         "registry.example/team/seaweedfs:3.1\n"
         "other/unlisted:5\n"
         "# comment line\n"},
        {"one profile drops the other's lines, whatever their tag or registry", kCompose, kDigests, {"storage"},
         {"storage"}, "storage",
         "team/core:1\tsha256:c0\n"
         "registry.example/team/seaweedfs:3.1\n"
         "other/unlisted:5\n"
         "# comment line\n"},
        {"an empty request keeps only the base services", kCompose, kDigests, {}, {}, "none",
         "team/core:1\tsha256:c0\n"
         "other/unlisted:5\n"
         "# comment line\n"},
        {"all with an unknown name", kCompose, kDigests, {"all", "extra"}, {"analytics", "extra", "storage"}, "all",
         "team/core:1\tsha256:c0\n"
         "team/analytics:2\tsha256:a2\n"
         "registry.example/team/seaweedfs:3.1\n"
         "other/unlisted:5\n"
         "# comment line\n"},
        {"a compose file without profiles gives all for an empty request",
         "services:\n  web:\n    image: team/web:1\n", "team/web:1\n", {}, {}, "all", "team/web:1\n"},
        {"a compose file without profiles gives all for an unknown name",
         "services:\n  web:\n    image: team/web:1\n", "team/web:1\n", {"extra"}, {"extra"}, "all",
         "team/web:1\n"},
        {"no compose file: all adds nothing and the list is untouched", std::nullopt, "team/cache:2\r\n\r\n",
         {"all"}, {}, "none", "team/cache:2\r\n\r\n"},
        {"no compose file: other names are sorted and joined", std::nullopt, std::nullopt, {"b", "a"},
         {"a", "b"}, "a,b", std::nullopt},
        {"no digest list is no error", kCompose, std::nullopt, {"storage"}, {"storage"}, "storage", std::nullopt},
        {"a kept service keeps the lines of every image with its short name",
         "services:\n  one:\n    image: team/app:1\n    profiles: [analytics]\n  two:\n    image: mirror/team/app:2\n",
         "team/app:7\nelse/team/app:8\n", {}, {}, "none", "team/app:7\nelse/team/app:8\n"},
        {"lines of a short name go when every service with it is left out",
         "services:\n  one:\n    image: team/app:1.0\n    profiles: [analytics]\n  two:\n    image: "
         "mirror/team/app:2\n    profiles: [storage]\n",
         "mirror.example/team/app:1.2\tsha256:aa\nteam/other:1\n", {"nothing"}, {"nothing"}, "nothing",
         "team/other:1\n"},
        {"images behind a registry port are told apart by their path",
         "services:\n  a:\n    image: registry.local:5000/team/a:1\n  b:\n    image: "
         "registry.local:5000/team/b:1\n    profiles: [analytics]\n",
         "registry.local:5000/team/a:1\nregistry.local:5000/team/b:1\tsha256:bb\n", {}, {}, "none",
         "registry.local:5000/team/a:1\n"},
        {"a line pinned by digest alone is matched by its repository", kCompose,
         "team/core@sha256:c0\nteam/analytics@sha256:a2\n", {"storage"}, {"storage"}, "storage",
         "team/core@sha256:c0\n"},
        {"crlf ends, blank lines and a last line without terminator", kCompose,
         "team/core:1\r\n\r\n   \r\n\tteam/analytics:2\t@sha256:a2 \r\n  team/cache:2\r\nother/unlisted:5", {},
         {}, "none", "team/core:1\nother/unlisted:5\n"},
        {"lines are kept exactly as read", kCompose, "  team/core:1 \t sha256:c0  \n\u00a0# note\u00a0\n", {"all"},
         both, "all", "  team/core:1 \t sha256:c0  \n\u00a0# note\u00a0\n"},
    };
    // Every row goes through the same folder setup and checks.
    for (const auto& row : rows) run_selection(row);
}

// A bad compose file fails before anything is written: no bundle-profiles appears and the digest
// list keeps its bytes. A UTF-8 failure is reported as the bare read error, without the parse
// prefix that a missing services key gets.
TEST(ApplyProfileSelection, FailsWithoutWritingWhenTheComposeFileIsBad) {
    struct Row {
        const char* name;
        std::string compose;
        const char* error;
    };
    const Row rows[] = {
        {"not UTF-8", "services:\n  web:\n    image: caf\xe9\n", "stream did not contain valid UTF-8"},
        {"no services", "volumes: {}\n", "Failed to parse docker-compose.yml: missing field `services` at line 1 column 1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir dir;
        test::write_text(dir / "docker-compose.yml", row.compose);
        test::write_text(dir / "image-digests.tsv", "team/core:1\n");
        auto selected = apply_profile_selection(dir.path(), Names{"all"});
        ASSERT_FALSE(selected);
        EXPECT_EQ(selected.error(), row.error);
        EXPECT_FALSE(std::filesystem::exists(dir / "bundle-profiles"));
        EXPECT_EQ(test::read_text(dir / "image-digests.tsv"), "team/core:1\n");
    }

    test::TempDir dir;
    std::filesystem::create_directory(dir / "docker-compose.yml");
    auto selected = apply_profile_selection(dir.path(), Names{"all"});
    ASSERT_FALSE(selected);
    // When the compose path is a directory, the operating system's message is passed through as
    // the error.
    EXPECT_EQ(selected.error(), "Is a directory (os error 21)");
}

// The spec file is written before the digest list is read, so a list with invalid UTF-8 leaves
// bundle-profiles in place while the list itself stays unchanged.
TEST(ApplyProfileSelection, ADigestListThatIsNotUtf8IsLeftAsItWas) {
    test::TempDir dir;
    test::write_text(dir / "docker-compose.yml", kCompose);
    const std::string digests = "team/core:1\nteam/cache:2\nbad\xc3(\n";
    test::write_text(dir / "image-digests.tsv", digests);
    auto selected = apply_profile_selection(dir.path(), Names{"storage"});
    ASSERT_FALSE(selected);
    EXPECT_EQ(selected.error(), "stream did not contain valid UTF-8");
    EXPECT_EQ(test::read_text(dir / "bundle-profiles"), "storage");  // written before the list is read
    EXPECT_EQ(test::read_text(dir / "image-digests.tsv"), digests);
}

// Either input file is grown to 6 << 30 = 6442450944 bytes, far over the 16777216-byte (16 MiB)
// limit. The size is checked before reading, and the error names the full path.
TEST(ApplyProfileSelection, RefusesFilesLargerThanABundleFileMayBeAndLeavesTheListAsItWas) {
    for (const char* name : {"docker-compose.yml", "image-digests.tsv"}) {
        SCOPED_TRACE(name);
        test::TempDir dir;
        test::write_text(dir / "docker-compose.yml", kCompose);
        test::write_text(dir / "image-digests.tsv", "team/core:1\n");
        std::filesystem::resize_file(dir / name, uint64_t{6} << 30);
        const auto list_size = std::filesystem::file_size(dir / "image-digests.tsv");
        auto selected = apply_profile_selection(dir.path(), Names{"all"});
        ASSERT_FALSE(selected);
        EXPECT_EQ(selected.error(), (dir / name).string() +
                                        " is 6442450944 bytes, larger than the 16777216 bytes a bundle file may have");
        // The list's size is unchanged whichever file was too large, so nothing was rewritten.
        EXPECT_EQ(std::filesystem::file_size(dir / "image-digests.tsv"), list_size);
    }
}

// The 3000 pairs each hold a kept line with CRLF and a dropped team/cache line. The i % 37 run of
// x's varies line lengths from 0 to 36, so line breaks fall at shifting offsets.
TEST(ApplyProfileSelection, LongListsAreReadWholeBeforeTheyAreRewritten) {
    // Far more than one read buffer, with lines that straddle its edges.
    test::TempDir dir;
    test::write_text(dir / "docker-compose.yml", kCompose);
    std::string digests;
    std::string expected;
    for (int i = 0; i < 3000; ++i) {
        std::string kept = fmt::format("other/image-{}:{}\t{}", i, i, std::string(i % 37, 'x'));
        digests += kept + "\r\nteam/cache:2\n";
        // Kept lines come back with "\n" in place of "\r\n".
        expected += kept + "\n";
    }
    test::write_text(dir / "image-digests.tsv", digests);
    // An empty request selects nothing, and team/cache is dropped under any selection.
    auto selected = apply_profile_selection(dir.path(), Names{});
    ASSERT_TRUE(selected) << selected.error();
    EXPECT_EQ(test::read_text(dir / "image-digests.tsv"), expected);
}

// Links planted at the output names are replaced by regular files rather than written through. The
// bundle-profiles link points outside the folder, and its target keeps "keep". The digest link is
// relative and stays inside the folder, so it is read: core is kept and cache dropped. Its target
// still keeps both lines, and the result goes to a new regular file.
TEST(ApplyProfileSelection, PlantedSymbolicLinksAreReplacedNotWrittenThrough) {
    test::TempDir dir;
    test::TempDir outside;
    test::write_text(dir / "docker-compose.yml", kCompose);
    test::write_text(outside / "profiles", "keep");
    test::write_text(dir / "lists" / "digests", "team/core:1\nteam/cache:2\n");
    std::filesystem::create_symlink(outside / "profiles", dir / "bundle-profiles");
    std::filesystem::create_symlink("lists/digests", dir / "image-digests.tsv");

    auto selected = apply_profile_selection(dir.path(), Names{"all"});
    ASSERT_TRUE(selected) << selected.error();
    EXPECT_EQ(test::read_text(outside / "profiles"), "keep");
    EXPECT_EQ(test::read_text(dir / "lists" / "digests"), "team/core:1\nteam/cache:2\n");
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "bundle-profiles"));
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "image-digests.tsv"));
    EXPECT_EQ(test::read_text(dir / "bundle-profiles"), "all");
    EXPECT_EQ(test::read_text(dir / "image-digests.tsv"), "team/core:1\n");
}

// A link at either input name that leads outside the folder is refused with an error naming both
// paths, and its target is neither read into the result nor changed.
TEST(ApplyProfileSelection, NeverReadsThroughALinkOutOfTheFolder) {
    for (const char* name : {"docker-compose.yml", "image-digests.tsv"}) {
        SCOPED_TRACE(name);
        test::TempDir dir;
        test::TempDir outside;
        test::write_text(outside / "file", "team/core:1\n");
        test::write_text(dir / "docker-compose.yml", kCompose);
        test::write_text(dir / "image-digests.tsv", "team/core:1\n");
        // The file is removed first because create_symlink fails when the new link's path already
        // exists.
        std::filesystem::remove(dir / name);
        std::filesystem::create_symlink(outside / "file", dir / name);
        auto selected = apply_profile_selection(dir.path(), Names{"all"});
        ASSERT_FALSE(selected);
        EXPECT_EQ(selected.error(), fmt::format("{}/{} leads outside {} through a symbolic link", dir.path().string(),
                                                name, dir.path().string()));
        EXPECT_EQ(test::read_text(outside / "file"), "team/core:1\n");
    }
}

}  // namespace
}  // namespace baydock::bundle
