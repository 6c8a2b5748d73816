#pragma once
// The application's set-up: profile, settings, main window, catalog, managed state
// and the start-up recovery work, in that order.

#include <chrono>
#include <string>

#include "lib/result.h"
#include "shell/app.h"

namespace quillet::shell {

// The browser language tag for the settings' language code: "en" and "ru" have their
// own tags; anything else, empty included, gets the default.
std::string browser_language_tag(std::string_view language);
std::string browser_arguments(std::string_view language);

Status setup_app(App& app);

// The longest the way out waits for work in flight, counted from the end of input:
// calls still answering and the workers winding down share it.
inline constexpr std::chrono::milliseconds kExitBound{4000};

// The start of the way out, at the end of input: the exit token fires, so every
// call and run in flight ends early, and the bound starts. Past `bound` the process
// ends with `exit_code` as a kill would, whatever still runs, but for the processes
// it started, which end with it (platform::end_own_children); what it cut off is
// repaired at the next start. Only the first call starts a bound.
void begin_app_exit(App& app, int exit_code, std::chrono::milliseconds bound = kExitBound);

// The end of the program once every call is answered, in one sequence: the exit
// is asked of every worker (video players, uploads, lanes, watcher, telemetry) at
// once, each is joined while the services it uses are all still there, and the
// pools finish their jobs; then whatever the program started and still runs ends
// (platform::end_own_children). Within the bound begin_app_exit started, or one
// started here when none was.
void shut_down_app(App& app, int exit_code, std::chrono::milliseconds bound = kExitBound);

}  // namespace quillet::shell
