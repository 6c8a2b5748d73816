#pragma once
// Installed connectors: one folder per id under automation/connectors of the
// profile, one sub-folder per installed version, and registry.json naming each
// id's active version and the versions active before it. Every listing examines
// the folders afresh (file set and digests); nothing is cached.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"
#include "models/automation/connectors.h"
#include "models/automation/resolved_connector.h"
#include "platform/unique_fd.h"

namespace quillet {
class FileIo;
class ProfileLayout;
class Services;
}  // namespace quillet

namespace quillet::connectors {

inline constexpr std::string_view kRegistryFile = "registry.json";
inline constexpr std::size_t kMaxActivationHistory = 10;

// Held by every read-modify-write of registry.json (installs, activations,
// rollbacks, deletions) so that two changes at once never lose one, whether two
// threads of one service context make them (the context's mutex, Services::shared)
// or two processes over one connectors folder (a second instance, another profile
// whose folder leads here): the connectors folder's own lock, which outlives the
// renames that replace registry.json and needs no file of its own (registry.json
// is absent until the first write).
struct ConnectorRegistryLock {
  std::mutex mutex;
};
struct ConnectorRegistryHold {
  std::unique_lock<std::mutex> in_process;
  // Holds the folder's lock while open; without it where the file system keeps no
  // locks, which leaves the mutex alone to order this process's changes.
  platform::UniqueFd folder;
};
// Waits for both; `root` is the connectors folder, which exists. Error: connectorRegistry.
Result<ConnectorRegistryHold> lock_connector_registry(Services& services, const std::filesystem::path& root);

// The connectors folder, created with its parents through `io`. Error: connectorRegistry.
Result<std::filesystem::path> ensure_connectors_dir(FileIo& io, const ProfileLayout& profile);
// <root>/<id>/versions/<version> after the id and version rules.
Result<std::filesystem::path> connector_version_dir(const std::filesystem::path& root, std::string_view id,
                                                    std::string_view version);

// A missing registry.json reads as the empty registry.
Result<ConnectorRegistry> read_connector_registry(const std::filesystem::path& root);
// Replaces registry.json whole through registry.<uuid>.tmp, each step one of `io`.
Status write_connector_registry(FileIo& io, const std::filesystem::path& root, const ConnectorRegistry& registry);
// Makes `version` the active one; the previous active version goes to the front of
// the history, which keeps at most ten entries.
void record_connector_activation(ConnectorRegistry& registry, const std::string& id, const std::string& version);

struct CheckedVersion {
  InstalledConnectorVersion entry;
  std::optional<std::string> title;  // the manifest's, when it could be read
};
CheckedVersion check_installed_version(const std::string& id, const std::string& name,
                                       const std::filesystem::path& folder,
                                       const std::optional<std::string>& active_version);

Result<ConnectorListing> build_connector_listing(const std::filesystem::path& root, const ConnectorRegistry& registry);

Result<ConnectorListing> list_installed_connectors(Services& services);
Result<std::optional<std::string>> find_active_connector_version(Services& services, const std::string& id);
Result<models::ResolvedConnector> load_installed_connector(Services& services, const std::string& id,
                                                           const std::string& version);
Result<models::ResolvedConnector> load_active_connector(Services& services, const std::string& id);
Result<ConnectorListing> activate_connector_version(Services& services, const std::string& id,
                                                    const std::string& version);
Result<ConnectorListing> rollback_connector(Services& services, const std::string& id);
Result<ConnectorListing> delete_connector(Services& services, const std::string& id);

bool manifest_has_capability(const models::ResolvedConnector& connector, std::string_view name);
bool manifest_has_operation(const models::ResolvedConnector& connector, std::string_view name);

}  // namespace quillet::connectors
