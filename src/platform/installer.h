#pragma once
// Starting a downloaded application installer. The program's installers are
// Windows packages (MSI, NSIS), which cannot run here: a release build has no
// launcher and says so before anything is downloaded. A test build given
// QUILLET_TEST_INSTALLER_RECORD has a recording launcher that stores the package
// there and ends the process as a started installer does.

#include <string_view>

#include "lib/file_io.h"
#include "lib/program_environment.h"
#include "lib/result.h"

namespace quillet::platform {

inline constexpr std::string_view kInstallerLaunchUnsupported = "Installer launch is not supported on this platform";

// Whether launch_update_installer could start an installer at all.
bool installer_launch_supported(const ProgramEnvironment& environment);

// Hands the package to the installer and, once it has started, ends the process
// with exit code 0: it returns only with the failure text. The recording launcher
// stores the package through `io`.
Status launch_update_installer(FileIo& io, const ProgramEnvironment& environment, std::string_view package);

}  // namespace quillet::platform
