// The hand-written parser of the command line and its validation rules, in their order.
#include "cli/command_line.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "pipeline/release_server.hpp"

namespace baydock::cli {

// Formatted once during static initialization: {0} is kProgramName and {1} is kResultSchema, so
// every usage line and the schema note follow those two constants.
const std::string kUsageText = fmt::format(
    "Usage:\n"
    "  {0} build --full  --version <version> --out <dir> [--profiles all|a,b,c] [--format folder|iso]\n"
    "  {0} build --delta --version <version> --inventory <inventory.json> --out <dir> [--format folder|iso]\n"
    "  {0} --version | --help\n"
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
    "Progress is written to stderr; the result JSON ({1}) to stdout.\n"
    "Exit codes: 0 built, 1 build failed, 2 usage error, 3 bad input, 4 environment (Docker, ISO tool).\n",
    kProgramName, kResultSchema);

namespace {

// What the options of `build` said, before validation.
struct RawBuildOptions {
    // Both modes may be set here; validate refuses that, and refuses neither. A present but empty
    // optional differs from an absent one: `--out=` gives an empty out, which require_out accepts.
    bool full = false;
    bool delta = false;
    bool iso = false;
    std::optional<std::string> out;
    std::optional<std::string> inventory;
    std::optional<std::string> profiles;
    std::optional<std::string> proxy;
    std::optional<std::string> version;
    std::optional<std::string> result_json;
};

// Only the options whose value is kept as free text have a slot; --format is checked against its
// two words in read_build_options, and every other name, the two flags included, gets nullptr.
std::optional<std::string>* value_slot(RawBuildOptions& raw, std::string_view name) {
    if (name == "--out") return &raw.out;
    if (name == "--inventory") return &raw.inventory;
    if (name == "--profiles") return &raw.profiles;
    if (name == "--proxy") return &raw.proxy;
    if (name == "--version") return &raw.version;
    if (name == "--result-json") return &raw.result_json;
    return nullptr;
}

// Each argument must be a known option or the value of the one before it, so a positional word
// such as `0.8` ends the parse with "unknown option `0.8`". A repeated option keeps its last
// value, since each occurrence overwrites the slot.
Result<RawBuildOptions> read_build_options(std::span<const std::string> args) {
    RawBuildOptions raw;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        std::string_view name = arg;
        std::optional<std::string> inline_value;
        // Only a "--" option splits at "=": "-x=1" stays one (unknown) name.
        if (size_t eq = arg.find('='); eq != std::string::npos && arg.starts_with("--")) {
            name = std::string_view(arg).substr(0, eq);
            inline_value = arg.substr(eq + 1);
        }

        if (name == "--full") {
            raw.full = true;
            continue;
        }
        if (name == "--delta") {
            raw.delta = true;
            continue;
        }

        std::optional<std::string>* slot = value_slot(raw, name);
        bool is_format = name == "--format";
        // Also reached by `--help` after the command: `build --help` is an unknown option, because
        // help is recognized only as the first argument.
        if (slot == nullptr && !is_format) return fail(fmt::format("unknown option `{}`", name));

        std::string value;
        if (inline_value) {
            value = std::move(*inline_value);
        } else {
            // A following option is never swallowed as a value: "--out --version 1"
            // would otherwise build into a folder named "--version".
            if (i + 1 >= args.size() || args[i + 1].starts_with("--"))
                return fail(fmt::format("{} needs a value", name));
            // A value starting with a single "-" is taken, so `--out -x` builds into "-x"; the
            // increment consumes it so the loop resumes at the next option.
            value = args[++i];
        }

        if (is_format) {
            if (value == "folder") {
                raw.iso = false;
            } else if (value == "iso") {
                raw.iso = true;
            } else {
                return fail(fmt::format("--format must be folder or iso (got `{}`)", value));
            }
            continue;
        }
        *slot = std::move(value);
    }
    return raw;
}

// The checks run in a fixed order and the first failure is the only message: `build --version 1`
// without a mode reports "choose --full or --delta" before the missing --out is noticed.
Result<BuildOptions> validate(RawBuildOptions raw) {
    if (raw.full && raw.delta) return fail("--full and --delta are mutually exclusive");
    if (!raw.full && !raw.delta) return fail("choose --full or --delta");

    // The version is trimmed before the blank test, so "  " counts as missing; the character check
    // then runs on the trimmed text.
    auto version = require_version(trimmed_option(raw.version));
    if (!version) return fail(version.error());
    if (!pipeline::is_release_version(*version))
        return fail(fmt::format("--version `{}` is not a release version (letters, digits and . _ @ + - only)",
                                *version));

    // Unlike the version, out is neither trimmed nor checked for blankness.
    auto out = require_out(raw.out);
    if (!out) return fail(out.error());

    BuildOptions options;
    options.version = std::move(*version);
    options.out = std::move(*out);
    options.delta = raw.delta;
    options.iso = raw.iso;
    // Passed through unchecked here; cli_run checks it with result_path_error before the build
    // runs.
    options.result_json = std::move(raw.result_json);
    // A proxy that is only white space counts as no proxy at all; anything else must pass
    // parse_proxy.
    if (auto proxy = trimmed_option(raw.proxy); proxy && !proxy->empty()) {
        // A proxy the client cannot use is a mistyped argument: refused here, before any
        // folder or result file is made, not as a failed build.
        if (auto parsed = pipeline::parse_proxy(*proxy); !parsed)
            return fail(fmt::format("--proxy must be an http or https proxy URL with a host ({})", parsed.error()));
        options.proxy = std::move(proxy);
    }

    // For a delta any --profiles is refused, even `all`, and --inventory is required; its path is
    // kept as given and not opened here.
    if (raw.delta) {
        if (raw.profiles) return fail("--profiles only applies to --full; a delta takes its profiles from the inventory");
        if (!raw.inventory)
            return fail(
                "--delta needs --inventory <inventory.json> from `ov offline inventory`; without it nothing is known "
                "about the appliance and a delta is never guessed (use --full)");
        options.inventory = std::move(raw.inventory);
    } else {
        // Without --profiles the list is the single name "all", which has_bad_profile_name
        // accepts; `--profiles ,` or a blank value splits to nothing and is refused.
        options.profiles = parse_profiles_option(raw.profiles.value_or("all"));
        if (options.profiles.empty() || has_bad_profile_name(options.profiles))
            return fail("--profiles must be `all` or a comma-separated list of profile names");
        if (raw.inventory) return fail("--inventory only applies to --delta");
    }
    return options;
}

}  // namespace

// Only the first argument is the command word, so `--version` there asks for the program's version
// while after `build` it names the release. The UTF-8 scan covers every argument first, so a bad
// byte anywhere is reported before an unknown command.
Result<CliCommand> parse_command_line(std::span<const std::string> args) {
    for (const auto& arg : args) {
        if (!common::is_valid_utf8(arg))
            return fail(fmt::format("argument `{}` is not valid UTF-8", common::lossy_utf8(arg)));
    }
    if (args.empty()) return fail("a command is required (build)");

    const std::string& command = args.front();
    if (command == "-h" || command == "help" || command == "--help") return HelpCommand{};
    if (command == "-V" || command == "version" || command == "--version") return VersionCommand{};
    if (command != "build") return fail(fmt::format("unknown command `{}` (expected build)", command));

    auto raw = read_build_options(args.subspan(1));
    if (!raw) return fail(raw.error());
    auto options = validate(std::move(*raw));
    if (!options) return fail(options.error());
    return BuildCommand{std::move(*options)};
}

Result<std::string> require_version(const std::optional<std::string>& trimmed) {
    if (!trimmed || trimmed->empty()) return fail("--version is required");
    return *trimmed;
}

Result<std::string> require_out(const std::optional<std::string>& out) {
    if (!out) return fail("--out is required");
    return *out;
}

// Each pass takes the text up to the next comma and trims it; empty pieces loop on instead of
// being returned. For "a,,b ," the calls give "a", "b" and then nullopt, the final empty piece
// setting done_ without being returned.
std::optional<std::string_view> ProfileListSplitter::next() {
    while (!done_) {
        std::string_view piece;
        if (size_t comma = rest_.find(','); comma != std::string_view::npos) {
            piece = rest_.substr(0, comma);
            rest_.remove_prefix(comma + 1);
        } else {
            piece = rest_;
            done_ = true;
        }
        piece = common::trim(piece);
        if (!piece.empty()) return piece;
    }
    return std::nullopt;
}

ProfileListSplitter split_profile_list(std::string_view text) {
    return ProfileListSplitter(text);
}

std::vector<std::string> parse_profiles_option(std::string_view text) {
    std::vector<std::string> names;
    auto pieces = split_profile_list(text);
    while (auto piece = pieces.next()) names.emplace_back(*piece);
    return names;
}

// An empty name cannot come from parse_profiles_option, yet is refused for any other caller; the
// check goes byte by byte, so any non-ASCII byte fails.
bool has_bad_profile_name(std::span<const std::string> names) {
    auto good = [](char c) {
        return common::is_ascii_alnum(c) || c == '-' || c == '.' || c == '_';
    };
    for (const auto& name : names) {
        if (name.empty()) return true;
        for (char c : name)
            if (!good(c)) return true;
    }
    return false;
}

// Blankness is left to the caller: require_version refuses an empty result, while validate treats
// an empty proxy as absent.
std::optional<std::string> trimmed_option(const std::optional<std::string>& option) {
    if (!option) return std::nullopt;
    return std::string(common::trim(*option));
}

}  // namespace baydock::cli
