// The command line exactly as scripts meet it: the usage text, every refusal and what each accepted line yields.
#include "cli/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace baydock::cli {
namespace {

using Args = std::vector<std::string>;

// The program's usage text as operators and scripts know it, byte for byte.
const char* const kUsage =
    "Usage:\n"
    "  ov-baydock-cli build --full  --version <version> --out <dir> [--profiles all|a,b,c] [--format folder|iso]\n"
    "  ov-baydock-cli build --delta --version <version> --inventory <inventory.json> --out <dir> [--format folder|iso]\n"
    "  ov-baydock-cli --version | --help\n"
    "\n"
    "Builds the same offline bundle as the desktop Release Builder, without the GUI.\n"
    "  --full        Full Release: every image of the selected profiles packed into images.tar\n"
    "  --delta       Patch Bundle: only the images the appliance in --inventory lacks (a delta is\n"
    "                never guessed, so --inventory is required)\n"
    "  --version     Release to build for (for example 0.8.6.29 or stable@rc)\n"
    "  --out         Output directory: <out>/layout (the bundle), <out>/result.json, and the ISO\n"
    "  --profiles    Full only. Compose profiles, or `all` (default)\n"
    "  --format      folder (default; the layout directory) or iso (also masters an ISO)\n"
    "  --proxy       HTTP proxy for the release download (image pulls use the Docker daemon)\n"
    "  --result-json Write the result here instead of <out>/result.json\n"
    "\n"
    "Progress is written to stderr; the result JSON (ov-baydock-build-result/v1) to stdout.\n"
    "Exit codes: 0 built, 1 build failed, 2 usage error, 3 bad input, 4 environment (Docker, ISO tool).\n";

// Any change to wording, spacing or order in the program's usage text breaks this check.
TEST(CommandLine, UsageTextIsExact) {
    EXPECT_EQ(kUsageText, kUsage);
}

// What a minimal accepted full line must yield: the given version and out, profiles all, and every
// other field as BuildOptions defaults it.
BuildOptions full_options(std::string version = "1.0", std::string out = "o") {
    BuildOptions options;
    options.version = std::move(version);
    options.out = std::move(out);
    options.profiles = {"all"};
    return options;
}

TEST(CommandLine, RefusesEachBadCommandLineWithItsMessage) {
    const std::string delta_needs_inventory =
        "--delta needs --inventory <inventory.json> from `ov offline inventory`; without it nothing is known about "
        "the appliance and a delta is never guessed (use --full)";
    const std::string bad_profiles = "--profiles must be `all` or a comma-separated list of profile names";
    struct Row {
        const char* name;
        Args args;
        std::string error;
    };
    // Arguments are first checked for UTF-8, even after help, with bad bytes shown as U+FFFD.
    // Reading then goes argument by argument and stops at the first unknown option or bad value,
    // before any rule that spans options; --format is checked as it is read, so ISO is reported
    // before --bogus. Only afterwards are mode, version and out checked, in that order. A value is
    // the next argument unless it starts with --. The version is trimmed, must not be empty, may
    // hold only ASCII letters, digits and . _ @ + -, and must not start with a dash.
    const Row rows[] = {
        {"no argument", {}, "a command is required (build)"},
        {"command word is case-sensitive", {"Build"}, "unknown command `Build` (expected build)"},
        {"unknown command word", {"make", "--full"}, "unknown command `make` (expected build)"},
        {"build alone", {"build"}, "choose --full or --delta"},
        {"help after build is an option", {"build", "--help"}, "unknown option `--help`"},
        {"short option", {"build", "-f"}, "unknown option `-f`"},
        {"positional word", {"build", "--full", "extra"}, "unknown option `extra`"},
        {"unknown name with a value names only the name", {"build", "--bogus=1"}, "unknown option `--bogus`"},
        {"a single dash does not split at =", {"build", "-x=1"}, "unknown option `-x=1`"},
        {"reading stops before validation", {"build", "--full", "--delta", "--bogus"}, "unknown option `--bogus`"},
        {"value missing at the end", {"build", "--full", "--out"}, "--out needs a value"},
        {"next option is not a value", {"build", "--full", "--out", "--version", "1.0"}, "--out needs a value"},
        {"a bare -- is not a value", {"build", "--full", "--proxy", "--"}, "--proxy needs a value"},
        {"format checked as it is read", {"build", "--format", "ISO", "--bogus"},
         "--format must be folder or iso (got `ISO`)"},
        {"format missing its value", {"build", "--full", "--format"}, "--format needs a value"},
        {"both modes", {"build", "--full", "--delta"}, "--full and --delta are mutually exclusive"},
        {"no version", {"build", "--full", "--out", "o"}, "--version is required"},
        {"empty inline version", {"build", "--full", "--version=", "--out", "o"}, "--version is required"},
        {"blank version", {"build", "--full", "--version", " \t\u00a0", "--out", "o"}, "--version is required"},
        {"version with a blank inside", {"build", "--full", "--version", "1 0", "--out", "o"},
         "--version `1 0` is not a release version (letters, digits and . _ @ + - only)"},
        {"version starting with a dash", {"build", "--full", "--version=-1", "--out", "o"},
         "--version `-1` is not a release version (letters, digits and . _ @ + - only)"},
        {"version with a comma", {"build", "--full", "--version", "1,0", "--out", "o"},
         "--version `1,0` is not a release version (letters, digits and . _ @ + - only)"},
        {"version with a non-ASCII letter", {"build", "--full", "--version", "1.\u00e9", "--out", "o"},
         "--version `1.\u00e9` is not a release version (letters, digits and . _ @ + - only)"},
        {"version with a path separator", {"build", "--full", "--version", "../1", "--out", "o"},
         "--version `../1` is not a release version (letters, digits and . _ @ + - only)"},
        {"no out", {"build", "--full", "--version", "1.0"}, "--out is required"},
        {"delta with profiles comes before its inventory rule",
         {"build", "--delta", "--version", "1.0", "--out", "o", "--profiles", "all", "--inventory", "i.json"},
         "--profiles only applies to --full; a delta takes its profiles from the inventory"},
        {"delta without inventory", {"build", "--delta", "--version", "1.0", "--out", "o"}, delta_needs_inventory},
        {"profiles of commas only", {"build", "--full", "--version", "1.0", "--out", "o", "--profiles", " , ,"},
         bad_profiles},
        {"empty profiles", {"build", "--full", "--version", "1.0", "--out", "o", "--profiles="}, bad_profiles},
        {"profile name with a slash", {"build", "--full", "--version", "1.0", "--out", "o", "--profiles", "web,a/b"},
         bad_profiles},
        {"profile name with an inner blank", {"build", "--full", "--version", "1.0", "--out", "o", "--profiles", "a b"},
         bad_profiles},
        {"full with inventory", {"build", "--full", "--version", "1.0", "--out", "o", "--inventory", "i.json"},
         "--inventory only applies to --delta"},
        // A proxy the client could not use is the command line's mistake, not a failed build.
        {"a proxy of another scheme", {"build", "--full", "--version", "1.0", "--out", "o", "--proxy", "ftp://x"},
         "--proxy must be an http or https proxy URL with a host (`ftp://x`: the scheme `ftp` is not http or https)"},
        {"a proxy without a host", {"build", "--delta", "--version", "1.0", "--out", "o", "--inventory", "i.json",
                                    "--proxy", "http://"},
         "--proxy must be an http or https proxy URL with a host (`http://`: No host part in the URL)"},
        {"a proxy's password is not echoed",
         {"build", "--full", "--version", "1.0", "--out", "o", "--proxy", "socks5://op:secret@p:1080"},
         "--proxy must be an http or https proxy URL with a host (`socks5://***@p:1080`: the scheme `socks5` is not "
         "http or https)"},
        {"argument that is not UTF-8", {"build", "--full", "--out", "o\xff"}, "argument `o\uFFFD` is not valid UTF-8"},
        {"not UTF-8 is refused even after help", {"--help", "\xc3"}, "argument `\uFFFD` is not valid UTF-8"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row must fail, with exactly its message.
        auto parsed = parse_command_line(row.args);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error(), row.error);
    }
}

TEST(CommandLine, ReadsEachAcceptedCommandLine) {
    struct Row {
        const char* name;
        Args args;
        CliCommand command;
    };
    // Each row starts from the minimal full build and applies one edit, so it states only how its
    // options differ.
    auto build = [](auto edit) {
        BuildOptions options = full_options();
        edit(options);
        return CliCommand(BuildCommand{options});
    };
    auto same = [](BuildOptions&) {};
    // Repeated options keep their last value, a flag ignores an inline value, and the help and
    // version words ignore what follows. Version and proxy are trimmed, Unicode blanks such as
    // U+2003 included, while out, inventory and result-json are kept as given. A blank proxy
    // counts as absent, and profiles drop empty pieces after splitting on commas.
    const Row rows[] = {
        {"-h", {"-h"}, HelpCommand{}},
        {"help ignores what follows", {"help", "--bogus"}, HelpCommand{}},
        {"--help", {"--help"}, HelpCommand{}},
        {"-V", {"-V"}, VersionCommand{}},
        {"version word", {"version"}, VersionCommand{}},
        {"--version ignores what follows", {"--version", "anything"}, VersionCommand{}},
        {"minimal full build", {"build", "--full", "--version", "1.0", "--out", "o"}, build(same)},
        {"inline values, even ones starting with --", {"build", "--full", "--out=--x", "--version=1.0"},
         build([](BuildOptions& o) { o.out = "--x"; })},
        {"inline value keeps later =", {"build", "--full", "--version", "1.0", "--out=a=b"},
         build([](BuildOptions& o) { o.out = "a=b"; })},
        {"flag ignores an inline value and may repeat", {"build", "--full=no", "--full", "--version", "1.0", "--out", "o"},
         build(same)},
        {"version stored trimmed", {"build", "--full", "--version", " \u20031.0\t", "--out", "o"}, build(same)},
        {"out kept as given, even empty", {"build", "--full", "--version", "1.0", "--out", ""},
         build([](BuildOptions& o) { o.out = ""; })},
        {"out not trimmed", {"build", "--full", "--version", "1.0", "--out", " o "},
         build([](BuildOptions& o) { o.out = " o "; })},
        {"a lone dash is a value", {"build", "--full", "--version", "1.0", "--out", "-"},
         build([](BuildOptions& o) { o.out = "-"; })},
        {"a single-dash word is a value", {"build", "--full", "--version", "1.0", "--out", "-o"},
         build([](BuildOptions& o) { o.out = "-o"; })},
        {"channel version", {"build", "--full", "--version", "stable@rc", "--out", "o"},
         build([](BuildOptions& o) { o.version = "stable@rc"; })},
        {"last value wins", {"build", "--full", "--version", "0.9", "--version", "1.0", "--out", "x", "--out", "o"},
         build(same)},
        {"last format wins", {"build", "--full", "--version", "1.0", "--out", "o", "--format", "iso", "--format", "folder"},
         build(same)},
        {"iso format", {"build", "--full", "--version", "1.0", "--out", "o", "--format=iso"},
         build([](BuildOptions& o) { o.iso = true; })},
        {"profiles split and trimmed", {"build", "--full", "--version", "1.0", "--out", "o", "--profiles", "web, storage,,"},
         build([](BuildOptions& o) { o.profiles = {"web", "storage"}; })},
        {"blank proxy is absent", {"build", "--full", "--version", "1.0", "--out", "o", "--proxy", "  "}, build(same)},
        {"proxy trimmed", {"build", "--full", "--version", "1.0", "--out", "o", "--proxy", " http://p:3128 "},
         build([](BuildOptions& o) { o.proxy = "http://p:3128"; })},
        {"result path kept as given", {"build", "--full", "--version", "1.0", "--out", "o", "--result-json", " r.json"},
         build([](BuildOptions& o) { o.result_json = " r.json"; })},
        {"delta", {"build", "--delta", "--version", "1.0", "--out", "o", "--inventory", " i.json"},
         build([](BuildOptions& o) {
             o.delta = true;
             // A delta takes no profiles of its own, so the default all is cleared; the inventory
             // path keeps its leading blank.
             o.profiles.clear();
             o.inventory = " i.json";
         })},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto parsed = parse_command_line(row.args);
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        // The whole CliCommand is compared, so both the alternative held and every option field
        // must match.
        EXPECT_EQ(*parsed, row.command);
    }
}

}  // namespace
}  // namespace baydock::cli
