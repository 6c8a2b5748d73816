#pragma once
// The JavaScript every connector process runs (`node -e <script>`): it owns the
// process's standard streams, speaks the line protocol for the connector, offers
// it the host's services and ends the process with exactly one closing message.

#include <string_view>

namespace quillet::runner::automation_runner {

// The bootstrap, passed unchanged as the one argument after `-e`.
std::string_view connector_bootstrap_script();

// The module the runtime check runs through the bootstrap (written as check.mjs):
// it reports the Node version and the Playwright chromium browser name.
std::string_view runtime_check_module();

}  // namespace quillet::runner::automation_runner
