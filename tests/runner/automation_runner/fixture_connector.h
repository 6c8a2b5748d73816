#pragma once
// A connector module written into a package folder of its own, and the request
// that runs it through the real bootstrap.

#include <filesystem>
#include <fstream>
#include <string>

#include "runner/automation_runner/connector_launch.h"

namespace quillet::test {

inline runner::automation_runner::ConnectorRunRequest fixture_run_request(
    const std::filesystem::path& work, const std::string& source, runner::automation_runner::RunMode mode) {
  const std::filesystem::path package = work / "package";
  std::filesystem::create_directories(package);
  std::ofstream(package / "index.mjs") << source;
  runner::automation_runner::ConnectorRunRequest r;
  r.mode = mode;
  r.connector.id = "fixture";
  r.connector.version = "1.0.0";
  r.connector.protocol_version = 1;
  r.connector.package_dir = package;
  r.connector.entrypoint = package / "index.mjs";
  r.profile_dir = work / "profile";
  r.diagnostics_dir = work / "diagnostics";
  return r;
}

}  // namespace quillet::test
