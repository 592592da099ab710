// The command line of ov-baydock-cli: the command word, the options of `build`, their
// validation, and the texts that end a run without a build (usage, version).
//
// The grammar and its messages are the program's interface to scripts, so the parser is
// written by hand rather than bent out of a library.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"

namespace baydock::cli {

inline constexpr std::string_view kProgramName = "ov-baydock-cli";
inline constexpr std::string_view kResultSchema = "ov-baydock-build-result/v1";

// Every line ends with a line feed, the last one included.
extern const std::string kUsageText;

// The validated options of one build.
struct BuildOptions {
    std::string version;                     // trimmed; never empty
    std::string out;                         // as given (may be empty: the working folder)
    std::vector<std::string> profiles;       // full: from --profiles or ["all"]; delta: empty
    std::optional<std::string> inventory;    // as given; present exactly for a delta
    std::optional<std::string> proxy;        // trimmed, a proxy parse_proxy takes; absent when blank
    std::optional<std::string> result_json;  // as given
    bool delta = false;
    bool iso = false;

    bool operator==(const BuildOptions&) const = default;
};

struct HelpCommand {
    bool operator==(const HelpCommand&) const = default;
};
struct VersionCommand {
    bool operator==(const VersionCommand&) const = default;
};
struct BuildCommand {
    BuildOptions options;
    bool operator==(const BuildCommand&) const = default;
};
using CliCommand = std::variant<HelpCommand, VersionCommand, BuildCommand>;

// The arguments after the program name: a command, or one usage-error message. Reads
// nothing else and writes nothing. An argument that is not valid UTF-8 is refused before
// anything else is looked at.
[[nodiscard]] Result<CliCommand> parse_command_line(std::span<const std::string> args);

// The trimmed version, or "--version is required" when it is absent or blank.
[[nodiscard]] Result<std::string> require_version(const std::optional<std::string>& trimmed);

// The --out value as given (even empty), or "--out is required".
[[nodiscard]] Result<std::string> require_out(const std::optional<std::string>& out);

// The pieces of a comma list, each trimmed, empty ones skipped, drawn one at a time.
class ProfileListSplitter {
public:
    explicit ProfileListSplitter(std::string_view text) : rest_(text) {}
    std::optional<std::string_view> next();

private:
    std::string_view rest_;
    bool done_ = false;
};

ProfileListSplitter split_profile_list(std::string_view text);

// "web, storage" gives web and storage; "," or "" gives an empty list.
std::vector<std::string> parse_profiles_option(std::string_view text);

// True when a name is empty or holds anything but ASCII letters, digits, "-", "." and "_".
bool has_bad_profile_name(std::span<const std::string> names);

// The option with its text trimmed of Unicode white space; a blank text stays present.
std::optional<std::string> trimmed_option(const std::optional<std::string>& option);

}  // namespace baydock::cli
