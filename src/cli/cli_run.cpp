// Dispatching the parsed command line and reporting the outcome of a build.
#include "cli/cli_run.hpp"

#include <fmt/format.h>

#include "cli/build_driver.hpp"
#include "cli/build_result.hpp"
#include "cli/command_line.hpp"

namespace baydock::cli {

int cli_run(common::Runtime& runtime, const std::vector<std::string>& args, images::SharedDockerEngine engine,
            Writer& standard_output, std::unique_ptr<Writer> standard_error) {
    // Before anything else: from here on every line to standard error takes this lock.
    auto err = std::make_shared<SharedStandardError>(std::move(standard_error));

    auto command = parse_command_line(args);
    if (!command) {
        err->write(fmt::format("error: {}\n\n{}\n", command.error(), USAGE_TEXT));
        return EXIT_USAGE;
    }
    if (std::holds_alternative<HelpCommand>(*command)) {
        standard_output.write(USAGE_TEXT);
        return EXIT_BUILT;
    }
    if (std::holds_alternative<VersionCommand>(*command)) {
        standard_output.write(fmt::format("{} {}\n", PROGRAM_NAME, PROGRAM_VERSION));
        return EXIT_BUILT;
    }

    const BuildOptions& options = std::get<BuildCommand>(*command).options;
    auto built = run_build(runtime, options, engine, err);
    BuildResult result;
    int code = EXIT_BUILT;
    if (built) {
        result = std::move(*built);
    } else {
        // What the interrupted run had filled in is dropped: a failed document shows only
        // what was asked and why it failed.
        result = new_build_result(options);
        result.message = built.error().message;
        result.error = built.error();
        code = built.error().exit_code;
    }
    write_result(result, options, standard_output, *err);
    err->write(built ? fmt::format("{}\n", result.message) : fmt::format("error: {}\n", result.message));
    return code;
}

}  // namespace baydock::cli
