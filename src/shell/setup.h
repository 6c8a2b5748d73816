#pragma once
// The application's set-up: profile, settings, main window, catalog, managed state
// and the start-up recovery work, in that order.

#include <string>

#include "lib/result.h"
#include "shell/app.h"

namespace quillet::shell {

// The browser language tag for the settings' language code: "en" and "ru" have their
// own tags; anything else, empty included, gets the default.
std::string browser_language_tag(std::string_view language);
std::string browser_arguments(std::string_view language);

Status setup_app(App& app);

// The end of the program once every call is answered: ends every worker thread
// (video players, uploads, lanes, watcher, telemetry) while the services they use
// are all still there.
void shut_down_app(App& app);

}  // namespace quillet::shell
