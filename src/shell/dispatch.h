#pragma once
// The invoke handler: matches a command name byte for byte against the table built
// from every module's command list, reads the arguments and runs the body in its mode.

#include <string_view>
#include <vector>

#include "shell/command.h"
#include "shell/host.h"

namespace quillet::shell {

// The command with exactly this name, or null.
const CommandSpec* find_command(std::string_view name);
size_t command_count();
// Every registered command, in the order the modules declared them.
const std::vector<CommandSpec>& registered_commands();

// Hands one call to its command, which takes over the responder. Returns false and
// leaves the call unanswered when no command has this name; the caller then answers
// "Command {} not found".
bool invoke_handler(App& app, std::string_view name, json::Value payload, Responder& responder);

// Decodes one request line and dispatches it; installed as the host's line handler.
void handle_request_line(App& app, std::string_view line);

}  // namespace quillet::shell
