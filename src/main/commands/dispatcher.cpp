// The command table and the answer of every call.
#include "main/commands/dispatcher.hpp"

#include <exception>

#include <fmt/format.h>

#include "main/commands/arguments.hpp"
#include "main/commands/build_commands.hpp"
#include "main/commands/chunk_file.hpp"
#include "main/commands/page_event.hpp"
#include "main/commands/release_queries.hpp"
#include "main/commands/sftp_upload.hpp"

namespace baydock::commands {

namespace {

namespace json = common::json;
using Answer = Result<json::Ordered>;
using CommandBody = Answer (*)(const CommandContext&, const Invocation&);

// Turns a command's result into the call's answer. An error passes through as the rejection text.
// For a value, the requires-expression is checked at compile time for each T: if a to_json call on
// it resolves, that record is the answer; otherwise the value is moved straight into
// json::Ordered, so T must convert to it.
template <class T>
Answer answer_with(Result<T> result) {
    if (!result) return fail(std::move(result.error()));
    if constexpr (requires { to_json(*result); }) {
        return to_json(*result);
    } else {
        return json::Ordered(std::move(*result));
    }
}

Answer run_greet(const CommandContext&, const Invocation& call) {
    auto args = read_greet_args(call.command, call.args.root());
    if (!args) return fail(args.error());
    return json::Ordered(fmt::format("Hello, {}! You've been greeted from the program!", args->name));
}

// Each runner reads its argument record first, passing its command name to the reader. A record it
// cannot read rejects the call with the reader's error before any command work starts.
Answer run_load_inventory(const CommandContext&, const Invocation& call) {
    auto args = read_load_inventory_args(call.command, call.args.root());
    if (!args) return fail(args.error());
    return answer_with(load_inventory(args->path));
}

Answer run_query_releases(const CommandContext&, const Invocation& call) {
    auto args = read_query_releases_args(call.command, call.args.root());
    if (!args) return fail(args.error());
    return answer_with(query_releases(*args));
}

Answer run_list_profiles(const CommandContext&, const Invocation& call) {
    auto args = read_list_profiles_args(call.command, call.args.root());
    if (!args) return fail(args.error());
    return answer_with(list_profiles(*args));
}

// Only the bundle builders take the shared context and the calling window; the other runners
// ignore the context.
Answer run_download_bundle(const CommandContext& context, const Invocation& call) {
    auto args = read_download_bundle_args(call.command, call.args.root());
    if (!args) return fail(args.error());
    return answer_with(download_bundle(context, call.window, *args));
}

Answer run_build_delta_bundle(const CommandContext& context, const Invocation& call) {
    auto args = read_build_delta_bundle_args(call.command, call.args.root());
    if (!args) return fail(args.error());
    return answer_with(build_delta_bundle(context, call.window, *args));
}

Answer run_compile_iso(const CommandContext&, const Invocation& call) {
    auto args = read_compile_iso_args(call.command, call.args.root());
    if (!args) return fail(args.error());
    return answer_with(compile_iso(*args));
}

Answer run_chunk_file(const CommandContext&, const Invocation& call) {
    auto args = read_chunk_file_args(call.command, call.args.root());
    if (!args) return fail(args.error());
    return answer_with(chunk_file(*args));
}

Answer run_sftp_upload(const CommandContext&, const Invocation& call) {
    auto args = read_sftp_upload_args(call.command, call.args.root());
    if (!args) return fail(args.error());
    // The callback holds a reference to call.window, which lives as long as the Invocation, so it
    // must not outlive this call. Each progress report becomes one "sftp-progress" event for the
    // pages.
    const WindowHandle& window = call.window;
    auto on_progress = [&window](const SftpProgress& progress) {
        send_page_event(window, "sftp-progress", sftp_progress_payload(progress));
    };
    return answer_with(sftp_upload(*args, on_progress));
}

// One row of the table: the name the page calls, where the command runs, and the function that
// reads its arguments and runs it.
struct Command {
    std::string_view name;
    CommandRuns runs;
    CommandBody body;
};

// Looked up by a linear scan in this order, so a repeated name would leave its later rows
// unreachable. A new command needs a runner and a row here before the page can reach it.
constexpr Command kCommands[] = {
    {"greet", CommandRuns::inline_on_caller, run_greet},
    {"load_inventory", CommandRuns::inline_on_caller, run_load_inventory},
    {"query_releases", CommandRuns::query, run_query_releases},
    {"list_profiles", CommandRuns::query, run_list_profiles},
    {"download_bundle", CommandRuns::task, run_download_bundle},
    {"build_delta_bundle", CommandRuns::task, run_build_delta_bundle},
    {"compile_iso", CommandRuns::task, run_compile_iso},
    {"chunk_file", CommandRuns::task, run_chunk_file},
    {"sftp_upload", CommandRuns::task, run_sftp_upload},
};

// Compares names byte for byte. The pointer it returns is into the static table, so tasks can hold
// it for as long as they run.
const Command* find_command(std::string_view name) {
    for (const auto& command : kCommands)
        if (command.name == name) return &command;
    return nullptr;
}

// Any exception from the body becomes a "command {name} failed: {description}" rejection, so the
// call is always answered here.
void run_and_answer(const Command& command, const CommandContext& context, const Invocation& call) {
    Answer answer;
    try {
        answer = command.body(context, call);
    } catch (...) {
        answer = fail(fmt::format("command {} failed: {}", call.command,
                                  common::detail::describe_exception(std::current_exception())));
    }
    // The shell's responder is the last thing a call touches; whatever it does, the
    // dispatcher (and the task's thread) goes on.
    try {
        // If the reply was already claimed, resolve/reject return false; that is ignored here.
        if (answer) {
            call.reply->resolve(*answer);
        } else {
            call.reply->reject(answer.error());
        }
    } catch (...) {
    }
}

}  // namespace

// Lets the shell ask where a command runs without dispatching it.
std::optional<CommandRuns> command_runs(std::string_view name) {
    if (const Command* command = find_command(name)) return command->runs;
    return std::nullopt;
}

void dispatch_command(const CommandContext& context, Invocation invocation) {
    // With no reply there is no one to answer, so the command is not run at all.
    if (!invocation.reply) return;  // nobody to answer
    try {
        const Command* command = find_command(invocation.command);
        if (!command) {
            invocation.reply->reject(fmt::format("command {} not found", invocation.command));
            return;
        }
        // Inline commands are answered before dispatch_command returns, on the shell's main
        // thread.
        if (command->runs == CommandRuns::inline_on_caller) {
            run_and_answer(*command, context, invocation);
            return;
        }
        // All three are checked for every non-inline command, even though one task uses only one
        // pool.
        if (!context.runtime || !context.docker || !context.queries) {
            invocation.reply->reject(fmt::format("command {} failed: the async runtime is not running",
                                                 invocation.command));
            return;
        }
        // The runtime's queue takes copyable jobs; the invocation is shared with the one task.
        auto call = std::make_shared<Invocation>(std::move(invocation));
        // The lambda copies the context, so the runtime and pools it points to stay alive until
        // the task ends.
        auto task = [command, context, call] { run_and_answer(*command, context, *call); };
        // The spawn result is discarded. A task dropped unrun destroys its Reply, whose destructor
        // rejects the call.
        if (command->runs == CommandRuns::query) {
            (void)context.queries->spawn(std::move(task));
        } else {
            (void)context.runtime->spawn(std::move(task));
        }
    } catch (...) {
        // Out of memory before the task existed: the call still gets its one answer.
        if (invocation.reply) invocation.reply->reject(fmt::format("command {} failed: {}", invocation.command,
                                                                   common::detail::describe_exception(
                                                                       std::current_exception())));
    }
}

}  // namespace baydock::commands
