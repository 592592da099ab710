// The command line of ov-baydock-cli: the input cut at NUL bytes is the argument vector
// after the program name. An accepted build keeps every promise the validation makes;
// a refusal is a text that can be printed.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/command_line.hpp"
#include "common/text.hpp"
#include "fuzz_support.hpp"
#include "pipeline/release_server.hpp"

namespace {

using namespace baydock;
using fuzz::expect;

void check_build(const cli::BuildOptions& options, const std::vector<std::string>& args) {
    expect(!options.version.empty() && pipeline::is_release_version(options.version),
           "accepted the version {:?}", options.version);
    expect(common::trim(options.version) == options.version, "the version {:?} is not trimmed", options.version);
    if (options.proxy) {
        expect(!options.proxy->empty(), "a blank proxy is kept");
        expect(common::trim(*options.proxy) == *options.proxy, "the proxy {:?} is not trimmed", *options.proxy);
        // What the build will hand the HTTP client; a proxy it refuses is a usage error.
        expect(pipeline::parse_proxy(*options.proxy).has_value(), "accepted the proxy {:?}", *options.proxy);
    }
    if (options.delta) {
        expect(options.inventory.has_value(), "a delta without an inventory");
        expect(options.profiles.empty(), "a delta with profiles");
    } else {
        expect(!options.inventory.has_value(), "a full build with an inventory");
        expect(!options.profiles.empty() && !cli::has_bad_profile_name(options.profiles), "full build profiles");
    }
    // Every value that is kept as given is one of the arguments, whole.
    auto given = [&](const std::string& value) {
        for (const auto& arg : args)
            if (arg == value || arg.ends_with("=" + value)) return true;
        return false;
    };
    expect(given(options.out), "the output folder {:?} is no argument", options.out);
    if (options.inventory) expect(given(*options.inventory), "the inventory {:?} is no argument", *options.inventory);
    if (options.result_json) expect(given(*options.result_json), "the result path is no argument");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args;
    std::string_view rest = fuzz::as_text(data, size);
    if (rest.size() > 4096) return -1;  // command lines are short; longer inputs add nothing
    while (!rest.empty()) {
        size_t nul = rest.find('\0');
        args.emplace_back(rest.substr(0, nul));
        rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    }

    auto command = cli::parse_command_line(args);
    if (!command) {
        const std::string& error = command.error();
        expect(!error.empty(), "an empty refusal");
        expect(common::is_valid_utf8(error), "a refusal that is not UTF-8: {:?}", error);
        return 0;
    }
    if (const auto* build = std::get_if<cli::BuildCommand>(&*command)) check_build(build->options, args);
    return 0;
}
