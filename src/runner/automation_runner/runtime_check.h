#pragma once
// `quillet --check-connector-runtime`: whether this installation can run connectors
// at all. It finds Node as connector runs do, needs the browser-automation runtime
// beside the program, runs a built-in module through the connector bootstrap and
// prints one JSON line: the result on standard output, or {"error":…} on standard error.

#include <string>
#include <string_view>
#include <vector>

#include "lib/program_environment.h"

namespace quillet::runner::automation_runner {

inline constexpr std::string_view kRuntimeCheckFlag = "--check-connector-runtime";

struct RuntimeCheckOutcome {
  bool applied = false;  // the command line asked for the check
  bool failed = false;   // and the check failed (exit code 1)
};

// `args` are the process arguments, the program path first. Prints the result when
// the first argument after the program path is the flag. Node is found, and the
// connector's inherited variables are taken, from `environment`.
RuntimeCheckOutcome check_connector_runtime(const std::vector<std::string>& args,
                                            const ProgramEnvironment& environment);

}  // namespace quillet::runner::automation_runner
