#pragma once
// The maintenance face of the program: --check-profile, --backup-profile,
// --upgrade-profile and --restore-profile-backup. Each prints one compact JSON
// object (standard output, exit 0; or {"error":...} on standard error, exit 1) and
// the process ends before any window, single-instance check or settings load.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lib/file_io.h"
#include "lib/result.h"

namespace quillet {

struct ProfileCliOutcome {
  bool handled = false;  // false: not a profile command; start the application
  int exit_code = 0;
  std::string stdout_text;  // the result object and a line break, when it succeeded
  std::string stderr_text;  // the error object and a line break, when it failed
};

// `args` are the process arguments without the program name. Only the first one
// selects a command, compared exactly; nothing is printed here. The commands'
// durable steps go through `io`.
ProfileCliOutcome run_profile_cli_args(FileIo& io, const std::vector<std::string>& args);

struct ProfileCliResult {
  bool handled = false;
  int exit_code = 0;
};

// The process entry's call: runs the command named by argv[1], writes its output to
// the standard streams and says whether (and with which exit code) to end. It runs
// before any service context exists: the caller hands it the program's seam.
ProfileCliResult run_profile_cli(FileIo& io, int argc, char** argv);

// The argument as a path when it is absolute, else "Use an absolute profile path".
Result<std::filesystem::path> absolute_profile_path(std::string_view arg);

}  // namespace quillet
