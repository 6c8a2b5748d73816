#pragma once
// What a kill of the program leaves open in the profile that nothing else takes
// back: the folders of browser sessions that no longer run (a session's own end
// removes its folder only when it completed) and the temporary files of atomic
// writes whose writer died before its rename. The folders of failed batches and
// of failed keyword runs stay, kept for a look at what went wrong.

namespace quillet::runner::automation_runner {

class AutomationRunnerService;

// At start-up, once the recovery guard has run: removes every session folder
// (automation/browser-runs/{key}/session, and the key's folder when that leaves
// it empty) whose key no process of the runner has, and every file of the
// atomic-write naming whose writer is no longer alive (another instance writing
// into the profile keeps its own). Browser profiles, the thumbnail cache and
// installed connector packages are not looked into: their files are not the
// program's writes. Failures are reported on the standard error stream only.
void sweep_after_kill(AutomationRunnerService& runner);

}  // namespace quillet::runner::automation_runner
