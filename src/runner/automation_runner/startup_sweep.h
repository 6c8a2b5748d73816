#pragma once
// What a kill of the program leaves open in the profile that nothing else takes
// back: the folders of browser sessions that no longer run (a session's own end
// removes its folder only when it completed), what the runs above the runner keep
// only while they work, the files of connector downloads cut short and the
// temporary files of atomic writes whose writer died before its rename. The
// folders of failed batches and of failed keyword runs stay, kept for a look at
// what went wrong.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::runner::automation_runner {

class AutomationRunnerService;

// What runs above the runner keep in the profile only while they work, and their
// end removes, named by the modules that make them: a run cut by a kill is taken
// back at the next start as its end would have.
struct KilledRunFolders {
  // Folders a run makes in its own browser-runs folder (automation/browser-runs/{run id}).
  std::function<bool(std::string_view name)> browser_run_folder;
  // Each folder below `runs` (one a run, named by its UUID) loses its `part`.
  struct RunPart {
    std::filesystem::path runs;
    std::string part;
  };
  std::vector<RunPart> run_parts;
};

// At start-up, once the recovery guard has run and before any run can start: in
// each key's folder of automation/browser-runs whose key no process of the runner
// has, removes the session folder and the folders `killed_runs` names (the key's
// folder goes with them when that leaves it empty); removes the run parts
// `killed_runs` names, every connector download file in cloud/downloads, and
// every file of the atomic-write naming whose writer is no longer alive (another
// instance writing into the profile keeps its own). Browser profiles, the
// thumbnail cache and installed connector packages are not looked into: their
// files are not the program's writes. A swept folder reached through a link at any
// step from the profile root down is no folder of this profile's and is left
// alone, and no removal follows a link met inside. Failures are reported on the
// standard error stream only.
void sweep_after_kill(AutomationRunnerService& runner, const KilledRunFolders& killed_runs);

}  // namespace quillet::runner::automation_runner
