/*
 * Finds the connector versions installed under the profile's connectors folder, decides which of
 * them can be used, and records which one of each is active. The folders say what is installed,
 * while the registry file holds only the active version and its history; a listing joins the two
 * and re-checks each version folder from disk. Activate, rollback and delete share one path: take
 * the lock, read registry and listing, change the registry in memory, write it, then build a fresh
 * listing while still holding the lock. Listing and loading read without that lock. Loading ends
 * in a resolved connector whose paths point into the version folder.
 */
#include "connectors/registry.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "connectors/package.h"
#include "lib/atomic_write.h"
#include "lib/errors.h"
#include "lib/path_keys.h"
#include "lib/read_file.h"
#include "lib/semver.h"
#include "lib/text.h"
#include "lib/uuid.h"
#include "platform/folder_walk.h"
#include "profile/data_root.h"
#include "services/services.h"

namespace quillet::connectors {
namespace {

namespace fs = std::filesystem;

Error registry_error(int os_error) { return Error{coded_error_io(err::connectorRegistry, os_error)}; }

// Uses lstat, so a symbolic link to a folder does not count as one. Only the last part of the path
// is examined this way; links in its parents are followed, which is why callers check level by
// level.
bool is_plain_folder(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The plain sub-folders (no links) of `folder` in listing order: none when the
// folder cannot be examined, an error when it cannot be listed.
Result<std::vector<std::string>> list_subdirectories(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return std::vector<std::string>{};
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return registry_error(errno);
  // Each name is copied into the result because the view points into storage that the next readdir
  // may overwrite.
  std::vector<std::string> out;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (is_plain_folder(folder / name)) out.emplace_back(name);
  }
  return out;
}

// The starting entry for every checked version, and the final one when its manifest or install
// record fails. The "unknown" runtime matters: resolve_checked_version accepts only "node", so
// such an entry cannot be started.
InstalledConnectorVersion broken_version_entry(const std::string& name) {
  InstalledConnectorVersion v;
  v.version = name;
  v.kind = "metadata";
  v.runtime = "unknown";
  return v;
}

Status check_id(std::string_view id) { return check_connector_identifier(id, "connector id"); }

Error integrity_error(const std::string& id, const std::string& version) {
  return fail_coded(err::connectorIntegrity, id + " " + version);
}

Error incompatible_error(const std::string& id, const InstalledConnectorVersion& v) {
  return fail_coded(err::connectorIncompatible, id + " " + v.version + " requires Quillet " + v.min_app_version + "+");
}

// The pointer reaches into the listing passed in, so it holds only while that listing lives and
// its vector is unchanged. Null means the id is not installed in a form the listing shows.
const InstalledConnector* find_connector(const ConnectorListing& listing, std::string_view id) {
  for (const auto& c : listing.connectors)
    if (c.id == id) return &c;
  return nullptr;
}

const InstalledConnectorVersion* find_version_entry(const InstalledConnector& connector, std::string_view version) {
  for (const auto& v : connector.versions)
    if (v.version == version) return &v;
  return nullptr;
}

// What a change works on. Members are destroyed in reverse order, so the lock outlives the
// registry and listing read under it, and a caller holds it until its Loaded goes out of scope.
struct Loaded {
  fs::path root;
  ConnectorRegistryHold lock;
  ConnectorRegistry registry;
  ConnectorListing listing;
};

// The registry and the listing, read under the registry's lock, which the result
// keeps for the change and its write.
Result<Loaded> load_all_locked(Services& services) {
  // The order matters: the root must exist before its folder can be opened for locking, and the
  // registry is read only once the lock is held, so another holder cannot change it between this
  // read and the caller's write.
  Loaded out;
  out.root = QTRY(ensure_connectors_dir(services.file_io(), services.profile()));
  out.lock = QTRY(lock_connector_registry(services, out.root));
  out.registry = QTRY(read_connector_registry(out.root));
  out.listing = QTRY(build_connector_listing(out.root, out.registry));
  return out;
}

}  // namespace

// Takes two locks in a fixed order: the mutex shared through Services, then a lock on the root
// folder itself. Failing to open the folder is an error, but failing to lock it is not: the
// descriptor is dropped and the caller goes on with the mutex alone.
Result<ConnectorRegistryHold> lock_connector_registry(Services& services, const fs::path& root) {
  ConnectorRegistryHold hold{std::unique_lock<std::mutex>(services.shared<ConnectorRegistryLock>().mutex), {}};
  hold.folder = platform::open_folder(root);
  if (!hold.folder) return registry_error(errno);
  if (platform::lock_folder(hold.folder.get(), true) != 0) hold.folder.reset();
  return hold;
}

Result<fs::path> ensure_connectors_dir(FileIo& io, const ProfileLayout& profile) {
  fs::path root = profile.connectors_dir();
  if (std::error_code ec = io.create_folders(root, Durability::replace))
    return Error{coded_error_io(err::connectorRegistry, ec)};
  return root;
}

// Builds the path without looking at the disk, so the folder may not exist. Both parts are checked
// first because they become path components: "demo" and "1.2.0" give root/demo/versions/1.2.0,
// while an id such as "../x" is refused.
Result<fs::path> connector_version_dir(const fs::path& root, std::string_view id, std::string_view version) {
  QTRY(check_id(id));
  QTRY(check_package_semver(version));
  return root / id / "versions" / version;
}

Result<ConnectorRegistry> read_connector_registry(const fs::path& root) {
  const fs::path path = root / kRegistryFile;
  struct stat st {};
  // Before anything has been activated there is no registry file, and that reads as an empty
  // registry rather than an error. A file that is there but cannot be read, parsed or matched to
  // schema version 1 does fail, so a change stops before overwriting it.
  if (::stat(path.c_str(), &st) != 0) return ConnectorRegistry{};
  std::string text;
  if (int e = read_whole_file(path, text)) return registry_error(e);
  auto registry = parse_connector_registry_json(text);
  if (!registry) return fail_coded(err::connectorRegistry, registry.error());
  if (registry->schema_version != 1) return fail_coded(err::connectorRegistry, "unsupported registry version");
  return std::move(*registry);
}

Status write_connector_registry(FileIo& io, const fs::path& root, const ConnectorRegistry& registry) {
  // A fresh uuid in the temporary name keeps one write from colliding with another's temporary
  // file or with one left by an interrupted write.
  return write_file_atomic(io, root / kRegistryFile, serialize_connector_registry(registry),
                           "registry." + new_uuid_v4() + ".tmp", err::connectorRegistry, kUmaskFileMode);
}

// Makes the version active and moves the previous one to the front of the history, newest first
// and without duplicates. With 1.2.0 active and history [1.1.0, 1.0.0], activating 1.0.0 leaves
// [1.2.0, 1.1.0]. Activating the version already active changes nothing. It edits memory only; the
// caller holds the lock and writes the registry.
void record_connector_activation(ConnectorRegistry& registry, const std::string& id, const std::string& version) {
  ConnectorActivation& a = registry.activations[id];
  if (a.active_version == version) return;
  std::erase(a.history, version);
  const std::optional<std::string> old = std::exchange(a.active_version, version);
  if (old) {
    std::erase(a.history, *old);
    a.history.insert(a.history.begin(), *old);
  }
  // Cutting at the end drops the versions that were active longest ago.
  if (a.history.size() > kMaxActivationHistory) a.history.resize(kMaxActivationHistory);
}

// Examines one version folder and reports problems through the entry, not as an error, so one
// damaged version does not stop a whole listing. Each early return leaves the entry as
// broken_version_entry made it, apart from the active flag. The fields are filled in only after
// manifest and install record have both been accepted.
CheckedVersion check_installed_version(const std::string& id, const std::string& name, const fs::path& folder,
                                       const std::optional<std::string>& active_version) {
  CheckedVersion out;
  out.entry = broken_version_entry(name);
  out.entry.active = active_version && *active_version == name;
  std::string text;
  if (read_whole_file(folder / kManifestFile, text) != 0) return out;
  auto manifest = parse_connector_manifest(text);
  if (!manifest) return out;
  // Set before the manifest is validated, so a version that fails the later checks can still give
  // its connector a readable title.
  out.title = manifest->title;
  // The manifest must name the same id and version as the folders it lies in; a 1.2.0 package
  // sitting in a folder called 1.3.0 stays a broken entry.
  if (manifest->id != id || manifest->version != name || !validate_connector_manifest(*manifest)) return out;
  text.clear();
  if (read_whole_file(folder / kInstallRecordFile, text) != 0) return out;
  const std::optional<InstallRecord> record = read_install_record(text);
  if (!record) return out;

  InstalledConnectorVersion& v = out.entry;
  v.min_app_version = manifest->min_app_version;
  v.compatible = is_app_compatible(v.min_app_version);
  if (!v.compatible) v.incompatibility_reason = "requires-newer-app";
  v.kind = manifest->kind;
  v.destination_id = manifest->destination_id;
  v.protocol_version = manifest->protocol_version;
  v.runtime = manifest->runtime;
  v.entrypoint = manifest->entrypoint;
  v.capabilities = manifest->capabilities;
  v.operations = manifest->operations;
  v.archive_sha256 = record->archive_sha256;
  v.installed_at_utc = record->installed_at_utc;
  // Compares the folder's file set and then every digest with the manifest, so each check reads
  // all declared files again. An edited, missing or extra file turns up here, not just at install.
  v.integrity_valid = !version_folder_fault(folder, manifest->files);
  // An intact version that needs a newer app is listed with its details and a reason, yet is not
  // usable, so it cannot be shown as active or offered for rollback.
  v.usable = v.integrity_valid && v.compatible;
  return out;
}

Result<ConnectorListing> build_connector_listing(const fs::path& root, const ConnectorRegistry& registry) {
  ConnectorListing listing;
  listing.connectors_root = path_to_text(root);
  for (const std::string& raw : QTRY(list_subdirectories(root))) {
    // Paths are built from the raw folder name, while the id is its text form. Folders whose text
    // is not a valid identifier, or that have no plain "versions" folder, are left out of the
    // listing.
    const std::string id = utf8_lossy(raw);
    const fs::path versions_dir = root / raw / "versions";
    if (!check_id(id) || !is_plain_folder(versions_dir)) continue;
    std::optional<std::string> active;
    std::vector<std::string> history;
    if (auto it = registry.activations.find(id); it != registry.activations.end()) {
      active = it->second.active_version;
      history = it->second.history;
    }
    InstalledConnector connector;
    connector.id = id;
    connector.title = id;
    for (const std::string& raw_version : QTRY(list_subdirectories(versions_dir))) {
      CheckedVersion checked = check_installed_version(id, utf8_lossy(raw_version), versions_dir / raw_version, active);
      // Every version whose manifest parses overwrites the title, so the last one in listing order
      // stands; with none, the id serves as title.
      if (checked.title) connector.title = *checked.title;
      connector.versions.push_back(std::move(checked.entry));
    }
    // Newest first by version order, not by text: 1.10.0 comes before 1.9.0.
    std::stable_sort(connector.versions.begin(), connector.versions.end(), [](const auto& a, const auto& b) {
      return compare_connector_versions(a.version, b.version) > 0;
    });
    const auto usable = [&](const std::string& version) {
      return std::any_of(connector.versions.begin(), connector.versions.end(),
                         [&](const auto& v) { return v.version == version && v.usable; });
    };
    // The flags set by check_installed_version reflect the registry alone. They are cleared and
    // set again only if the active version is usable, so a damaged active version appears as no
    // active version at all.
    for (auto& v : connector.versions) v.active = false;
    if (active && usable(*active)) {
      connector.active_version = active;
      for (auto& v : connector.versions) v.active = v.version == *active;
    }
    // The history is newest first, so this picks the most recently active version that still
    // works. With history [1.1.0, 1.0.0] and 1.1.0 damaged, the target is 1.0.0. It does not
    // depend on the active version being usable, so a connector can be rolled back away from a
    // broken one.
    for (const std::string& h : history)
      if (usable(h)) {
        connector.rollback_version = h;
        break;
      }
    listing.connectors.push_back(std::move(connector));
  }
  std::vector<std::pair<std::string, InstalledConnector>> keyed;
  // The lowered title is computed once per connector as a sort key. Moving from c in the same call
  // is fine: std::move only casts, and the key already exists when the pair's constructor takes c.
  // Equal titles keep their folder listing order.
  for (auto& c : listing.connectors) keyed.emplace_back(unicode_lower(c.title), std::move(c));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  listing.connectors.clear();
  for (auto& [key, c] : keyed) listing.connectors.push_back(std::move(c));
  return listing;
}

Result<ConnectorListing> list_installed_connectors(Services& services) {
  const fs::path root = QTRY(ensure_connectors_dir(services.file_io(), services.profile()));
  const ConnectorRegistry registry = QTRY(read_connector_registry(root));
  return build_connector_listing(root, registry);
}

namespace {

// A checked version made a connector a run can start.
Result<models::ResolvedConnector> resolve_checked_version(const std::string& id, const std::string& version,
                                                          const fs::path& folder, const InstalledConnectorVersion& v) {
  // Comes before the compatibility check because an entry whose manifest or record was refused has
  // no minimum version for that message to name. A version folder that does not exist also ends
  // here, as an integrity error, since its manifest cannot be read.
  if (!v.integrity_valid || v.runtime != "node") return integrity_error(id, version);
  if (!v.compatible) return incompatible_error(id, v);
  // The entry point is manifest text, so it is checked before joining: with std::filesystem an
  // absolute right-hand side would replace the folder, and ".." would climb out of it.
  const std::string entrypoint = QTRY(safe_package_path(v.entrypoint));
  models::ResolvedConnector out;
  out.id = id;
  out.version = version;
  out.kind = v.kind;
  out.capabilities = v.capabilities;
  out.operations = v.operations;
  out.package_dir = folder;
  out.entrypoint = folder / entrypoint;
  out.destination_id = v.destination_id;
  out.protocol_version = v.protocol_version;
  return out;
}

struct ActiveVersion {
  std::string version;
  fs::path folder;
  InstalledConnectorVersion entry;
};

// The id's active version when the listing would show it usable, found by looking
// at that one version folder instead of examining every installed connector.
Result<std::optional<ActiveVersion>> check_active_version(Services& services, const std::string& id) {
  const fs::path root = QTRY(ensure_connectors_dir(services.file_io(), services.profile()));
  const ConnectorRegistry registry = QTRY(read_connector_registry(root));
  // An invalid id, no activation and an unusable version all give an empty result; errors are left
  // for a connectors folder or registry that cannot be prepared or read.
  if (!check_id(id)) return std::optional<ActiveVersion>{};
  const auto activation = registry.activations.find(id);
  if (activation == registry.activations.end() || !activation->second.active_version)
    return std::optional<ActiveVersion>{};
  const std::string& version = *activation->second.active_version;
  // The registry is a file like any other: its version text never walks the tree.
  if (!check_package_semver(version)) return std::optional<ActiveVersion>{};
  const fs::path versions_dir = root / id / "versions";
  const fs::path folder = versions_dir / version;
  // Each level is tested separately, since lstat on the deepest path would follow a link higher
  // up. This matches the listing, which accepts only plain folders at the same three levels.
  if (!is_plain_folder(root / id) || !is_plain_folder(versions_dir) || !is_plain_folder(folder))
    return std::optional<ActiveVersion>{};
  CheckedVersion checked = check_installed_version(id, version, folder, version);
  if (!checked.entry.usable) return std::optional<ActiveVersion>{};
  return std::optional<ActiveVersion>(ActiveVersion{version, folder, std::move(checked.entry)});
}

}  // namespace

Result<std::optional<std::string>> find_active_connector_version(Services& services, const std::string& id) {
  const std::optional<ActiveVersion> active = QTRY(check_active_version(services, id));
  if (!active) return std::optional<std::string>{};
  return std::optional<std::string>(active->version);
}

// Loads any installed version, active or not, as long as it passes the checks. The registry only
// supplies the entry's active flag, which does not affect the result.
Result<models::ResolvedConnector> load_installed_connector(Services& services, const std::string& id,
                                                           const std::string& version) {
  QTRY(check_id(id));
  QTRY(check_package_semver(version));
  const fs::path root = QTRY(ensure_connectors_dir(services.file_io(), services.profile()));
  const ConnectorRegistry registry = QTRY(read_connector_registry(root));
  const fs::path folder = QTRY(connector_version_dir(root, id, version));
  std::optional<std::string> active;
  if (auto it = registry.activations.find(id); it != registry.activations.end()) active = it->second.active_version;
  const CheckedVersion checked = check_installed_version(id, version, folder, active);
  return resolve_checked_version(id, version, folder, checked.entry);
}

Result<models::ResolvedConnector> load_active_connector(Services& services, const std::string& id) {
  const std::optional<ActiveVersion> active = QTRY(check_active_version(services, id));
  // Not found covers more than a missing connector: one that was never activated, or whose active
  // version is damaged or needs a newer app, gives the same code.
  if (!active) return fail_code_only(err::connectorNotFound);
  return resolve_checked_version(id, active->version, active->folder, active->entry);
}

// The version must already be installed, intact and compatible. The lock is held from the check
// through the write and the returned listing, so that listing shows the state this call left.
Result<ConnectorListing> activate_connector_version(Services& services, const std::string& id,
                                                    const std::string& version) {
  QTRY(check_id(id));
  QTRY(check_package_semver(version));
  Loaded all = QTRY(load_all_locked(services));
  const InstalledConnector* connector = find_connector(all.listing, id);
  const InstalledConnectorVersion* entry = connector ? find_version_entry(*connector, version) : nullptr;
  if (!entry) return fail_code_only(err::connectorNotFound);
  if (!entry->integrity_valid) return integrity_error(id, version);
  if (!entry->compatible) return incompatible_error(id, *entry);
  record_connector_activation(all.registry, id, version);
  QTRY(write_connector_registry(services.file_io(), all.root, all.registry));
  return build_connector_listing(all.root, all.registry);
}

// Swaps the active version with the listing's rollback target. With 1.2.0 active, history [1.1.0,
// 1.0.0] and 1.1.0 usable, 1.1.0 becomes active and the history becomes [1.2.0, 1.0.0]. A second
// rollback therefore returns to 1.2.0 if it is still usable.
Result<ConnectorListing> rollback_connector(Services& services, const std::string& id) {
  QTRY(check_id(id));
  Loaded all = QTRY(load_all_locked(services));
  const InstalledConnector* connector = find_connector(all.listing, id);
  if (!connector) return fail_code_only(err::connectorNotFound);
  if (!connector->rollback_version) return fail_code_only(err::connectorNoRollback);
  const std::string target = *connector->rollback_version;
  ConnectorActivation& a = all.registry.activations[id];
  std::erase(a.history, target);
  const std::optional<std::string> old = std::exchange(a.active_version, target);
  if (old && std::find(a.history.begin(), a.history.end(), *old) == a.history.end())
    a.history.insert(a.history.begin(), *old);
  if (a.history.size() > kMaxActivationHistory) a.history.resize(kMaxActivationHistory);
  QTRY(write_connector_registry(services.file_io(), all.root, all.registry));
  return build_connector_listing(all.root, all.registry);
}

// Removes every version of the connector together with its activation and history. Only a
// connector the listing shows can be deleted. If the removal fails, the registry is left as it
// was.
Result<ConnectorListing> delete_connector(Services& services, const std::string& id) {
  QTRY(ensure_connectors_dir(services.file_io(), services.profile()));
  QTRY(check_id(id));
  Loaded all = QTRY(load_all_locked(services));
  if (!find_connector(all.listing, id)) return fail_code_only(err::connectorNotFound);
  const fs::path folder = all.root / id;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0) {
    // Links go as themselves, never what they point to. The removal reaches the
    // disk before the registry forgets the connector: a power cut in between must
    // not bring the connector back without its activation.
    if (int err = services.file_io().remove_tree(folder, Durability::replace))
      return Error{coded_error_io(err::connectorDelete, err)};
    (void)services.file_io().flush_folder(all.root, Durability::replace);
  }
  all.registry.activations.erase(id);
  QTRY(write_connector_registry(services.file_io(), all.root, all.registry));
  return build_connector_listing(all.root, all.registry);
}

// An exact, case-sensitive match against the names taken from the manifest; an empty list gives
// false.
bool manifest_has_capability(const models::ResolvedConnector& connector, std::string_view name) {
  return std::find(connector.capabilities.begin(), connector.capabilities.end(), name) != connector.capabilities.end();
}

bool manifest_has_operation(const models::ResolvedConnector& connector, std::string_view name) {
  return std::find(connector.operations.begin(), connector.operations.end(), name) != connector.operations.end();
}

}  // namespace quillet::connectors
