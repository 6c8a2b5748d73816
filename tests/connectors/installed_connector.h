#pragma once
// A connector version placed in the profile as an installation leaves it: its
// files, connector.json and the install record, and made the active version.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "connectors/package_fixture.h"
#include "connectors/registry.h"
#include "services/services.h"

namespace quillet::connectors::test {

inline void place_active_connector(Services& services, const AutomationConnectorManifest& manifest,
                                   const std::map<std::string, std::string>& files = default_files(),
                                   const std::string& installed_at = "2025-01-31T08:15:02.123Z") {
  const auto folder = services.profile().connectors_dir() / manifest.id / "versions" / manifest.version;
  for (const auto& [path, content] : files) write_text(folder / path, content);
  write_text(folder / "connector.json", serialize_connector_manifest(manifest));
  write_text(folder / ".quillet-install.json",
             serialize_install_record({std::string(64, 'a'), installed_at}));
  auto activated = activate_connector_version(services, manifest.id, manifest.version);
  ASSERT_TRUE(activated.ok()) << activated.error();
}

}  // namespace quillet::connectors::test
