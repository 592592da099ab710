// The one entry of every call the page makes: the command table, argument reading, where
// each command runs, and the single answer.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "common/runtime.hpp"
#include "main/commands/command_context.hpp"
#include "main/commands/host.hpp"

namespace baydock::commands {

// Inline on the shell's main thread, as a task on the runtime's workers, or as a task on
// the context's pool of release queries.
enum class CommandRuns { inline_on_caller, task, query };

// Where a command of the table runs; nothing for a name that is not in it.
std::optional<CommandRuns> command_runs(std::string_view name);

// Called by the shell on its main thread, once per call. Never fails and never throws:
// the call is answered exactly once, before this returns (inline commands, refused
// calls) or later from a worker thread (a query's thread for the release queries) when
// the command's task ends. A command that throws is answered with "command {} failed: {}".
void dispatch_command(const CommandContext& context, Invocation invocation);

}  // namespace baydock::commands
