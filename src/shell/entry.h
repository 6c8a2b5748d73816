#pragma once

namespace quillet {

// The process entry: maintenance modes first, else the application on the stdio shell.
// Returns the process exit code.
int process_entry(int argc, char** argv);

}  // namespace quillet
