#include "platform/installer.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "lib/atomic_write.h"

namespace quillet::platform {
namespace {

// The file a test build's recording launcher writes; a release build never reads
// the variable.
const char* recording_target(const ProgramEnvironment& environment) {
#if QUILLET_TEST_BUILD
  const char* path = environment.find("QUILLET_TEST_INSTALLER_RECORD");
  if (path && *path) return path;
#else
  static_cast<void>(environment);
#endif
  return nullptr;
}

}  // namespace

bool installer_launch_supported(const ProgramEnvironment& environment) {
  return recording_target(environment) != nullptr;
}

Status launch_update_installer(FileIo& io, const ProgramEnvironment& environment, std::string_view package) {
  const char* target = recording_target(environment);
  if (!target) return fail(std::string(kInstallerLaunchUnsupported));
  if (auto written = write_file_atomic(io, target, package, kUmaskFileMode); !written)
    return fail("the installer could not be started: " + written.error());
  // A started installer replaces the program: nothing of ours runs on, no reply is
  // sent and no destructor runs against services other threads still use.
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace quillet::platform
