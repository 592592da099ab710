// Dispatching the parsed command line and reporting the outcome of a build.
#include "cli/cli_run.hpp"

#include <fmt/format.h>

#include "cli/build_driver.hpp"
#include "cli/build_result.hpp"
#include "cli/command_line.hpp"
#include "common/stop.hpp"
#include "common/text.hpp"
#include "common/version.hpp"

namespace baydock::cli {

namespace {

int run_command_line(common::Runtime& runtime, const std::vector<std::string>& args,
                     const images::SharedDockerEngine& engine, Writer& standard_output,
                     const std::shared_ptr<SharedStandardError>& err) {
    auto command = parse_command_line(args);
    if (!command) {
        err->write(fmt::format("error: {}\n\n{}\n", common::escape_control_characters(command.error()), kUsageText));
        return kExitUsage;
    }
    if (std::holds_alternative<HelpCommand>(*command)) {
        standard_output.write(kUsageText);
        return kExitBuilt;
    }
    if (std::holds_alternative<VersionCommand>(*command)) {
        standard_output.write(fmt::format("{} {}\n", kProgramName, common::kProgramVersion));
        return kExitBuilt;
    }

    const BuildOptions& options = std::get<BuildCommand>(*command).options;
    if (auto misplaced = result_path_error(options)) {
        err->write(fmt::format("error: {}\n\n{}\n", common::escape_control_characters(*misplaced), kUsageText));
        return kExitUsage;
    }
    BuildRun run = run_build(runtime, options, engine, err);
    auto& built = run.outcome;
    // A stopped program reports the stop, not what its killed children said of it. A
    // build that was put in place has succeeded, stop or not: its bundle, ISO and result
    // are there.
    if (!built && common::stopped())
        built = std::unexpected(BuildFailure{common::stop_exit_code(), common::stop_text()});
    BuildResult result;
    int code = kExitBuilt;
    if (built) {
        result = std::move(*built);
        // Its file took its name with the bundle.
        standard_output.write(result_text(result));
    } else {
        // What the interrupted run had filled in is dropped: a failed document shows only
        // what was asked and why it failed.
        result = new_build_result(options);
        result.message = built.error().message;
        result.error = built.error();
        code = built.error().exit_code;
        const std::string text = result_text(result);
        standard_output.write(text);
        const auto path = result_file_path(options);
        if (run.build) {
            // Written while the folder is still locked: no build that starts meanwhile
            // has its result overwritten by this one's.
            if (auto written = run.build->write_failure_file(path, text); !written)
                err->write(result_file_warning(path, written.error()));
        } else if (!built.error().result_file_kept) {
            write_result_file(path, text, *err);
        }
    }
    run.build.reset();
    // The document keeps the message as it is (JSON escapes it); on the terminal, text
    // from outside that it quotes (a server's version, an archive's name, docker's
    // words) must not act on the terminal or break the last line in two.
    const std::string shown = common::escape_control_characters(result.message);
    err->write(built ? fmt::format("{}\n", shown) : fmt::format("error: {}\n", shown));
    return code;
}

}  // namespace

int cli_run(common::Runtime& runtime, const std::vector<std::string>& args, images::SharedDockerEngine engine,
            Writer& standard_output, std::unique_ptr<Writer> standard_error) {
    // Before anything else: from here on every line to standard error takes this lock.
    auto err = std::make_shared<SharedStandardError>(std::move(standard_error));
    try {
        return run_command_line(runtime, args, engine, standard_output, err);
    } catch (...) {
        // Whatever escaped (memory exhausted, a writer that threw) ends the run like any
        // other failure, not in std::terminate's abort and core file.
        try {
            err->write(fmt::format("error: {}\n", common::escape_control_characters(common::detail::describe_exception(
                                                       std::current_exception()))));
        } catch (...) {
        }
        return kExitBuildFailed;
    }
}

}  // namespace baydock::cli
