#include "connectors/install.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <system_error>
#include <vector>

#include "connectors/package.h"
#include "connectors/registry.h"
#include "lib/errors.h"
#include "lib/fs_sync.h"
#include "lib/json/record.h"
#include "lib/temp_names.h"
#include "lib/text.h"
#include "lib/uuid.h"
#include "platform/folder_walk.h"
#include "profile/data_root.h"
#include "services/services.h"

namespace quillet::connectors {

QUILLET_JSON_RECORD_DEFINE(ConnectorPackageInfo,
    field<&Self::package_path>("packagePath"),
    field<&Self::archive_sha256>("archiveSha256"),
    field<&Self::id>("id"),
    field<&Self::title>("title"),
    field<&Self::kind>("kind"),
    field<&Self::destination_id>("destinationId"),
    field<&Self::version>("version"),
    field<&Self::min_app_version>("minAppVersion"),
    field<&Self::compatible>("compatible"),
    field<&Self::protocol_version>("protocolVersion"),
    field<&Self::runtime>("runtime"),
    field<&Self::operations>("operations"));

QUILLET_JSON_RECORD_DEFINE(AutomationConnectorInstallRequest,
    field<&Self::package_path>("packagePath"));

namespace {

namespace fs = std::filesystem;

Error install_error(int os_error) { return Error{coded_error_io(err::connectorInstall, os_error)}; }
Error install_error(const std::error_code& ec) { return Error{coded_error_io(err::connectorInstall, ec)}; }
Error install_cancelled() { return fail_code_only(err::automationPreparationCancelled); }

// Orders the installs of one service context (Services::shared).
struct ConnectorInstallLock {
  std::mutex mutex;
};

// An installation's steps: the version folder replaces nothing and its folder
// flush is best effort, as a whole-file replacement's.
constexpr Durability kInstallGrade = Durability::replace;

// The staging spelling: the prefix and a fresh lower-case hyphenated version-4
// UUID. Nothing else in the connectors folder is an install's to sweep.
bool is_staging_name(std::string_view name) {
  if (!name.starts_with(kInstallingPrefix)) return false;
  const std::string_view uuid = name.substr(kInstallingPrefix.size());
  return uuid.size() == 36 && is_lower_case_uuid(uuid) && uuid[14] == '4' &&
         std::string_view("89ab").find(uuid[19]) != std::string_view::npos;
}

// Staging folders that no install holds: an install holds its own for as long as
// it lasts, so one whose lock can be taken was left by an install a kill cut off
// (a kill drops the lock). One that another install holds, in this process or
// another (a second instance, another profile whose folder leads here), stays, and
// so does one on a file system that keeps no locks.
void remove_abandoned_installs(const ProfileLayout& profile) {
  // Reached from the profile's root without following a link at any step: a link
  // on the way leads to a folder that is not this profile's, and nothing is swept.
  const platform::UniqueFd root = platform::open_folder_inside(profile.root(), profile.connectors_dir());
  if (!root) return;
  std::vector<platform::FolderEntry> entries;
  if (platform::list_folder_at(root.get(), entries) != 0) return;
  for (const platform::FolderEntry& entry : entries)
    if (entry.type == fs::file_type::directory && is_staging_name(entry.name))
      (void)platform::remove_unlocked_folder_at(root.get(), entry.name);
}

// An install's staging folder, held (its lock taken on its own descriptor) from
// its creation until the install is over, so that no sweep removes it meanwhile.
// The install fills it through that descriptor alone: whatever is put at its name
// meanwhile (a link to another folder), nothing is written there.
struct Staging {
  fs::path path;
  std::string name;
  platform::UniqueFd root;    // the connectors folder, as the install reaches it
  platform::UniqueFd folder;  // holds the lock while open

  // Whether its name in the connectors folder is still this install's folder.
  bool in_place() const { return platform::names_folder(root.get(), name, folder.get()); }
  // Removes the folder when it is still the one this install made.
  void remove() const {
    if (in_place()) (void)platform::remove_tree_at(root.get(), name);
  }
};

Result<Staging> create_staging(FileIo& io, const fs::path& connectors) {
  Staging staging;
  staging.root = platform::open_folder(connectors);
  if (!staging.root) return install_error(errno);
  // A sweep that comes between the creation and the lock takes the new folder for
  // an abandoned one and removes it: the install starts again under a new name.
  constexpr int kAttempts = 8;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    staging.name = std::string(kInstallingPrefix) + new_uuid_v4();
    staging.path = connectors / staging.name;
    // The folder is new: one already there (EEXIST) is not this installation's to fill.
    if (int e = io.create_new_folder_at(staging.root.get(), staging.name, staging.path, 0777, kInstallGrade))
      return install_error(e);
    // Close-on-exec, as open_folder_at opens: a connector started meanwhile must not
    // inherit the lock and keep the folder held after this install.
    staging.folder = platform::open_folder_at(staging.root.get(), staging.name);
    if (!staging.folder) {
      if (errno == ENOENT) continue;
      return install_error(errno);
    }
    // Where the file system keeps no locks the folder is not held, and no sweep
    // removes it either.
    if (platform::lock_folder(staging.folder.get(), false) == EWOULDBLOCK) continue;
    if (staging.in_place()) return staging;
  }
  return install_error(EAGAIN);
}

// The folder `relative` below the staging folder, reached from its descriptor one
// name at a time without following a link. A folder not in `made` yet is made
// first (and noted there): the package's folders are this install's own.
Result<platform::UniqueFd> staged_folder(FileIo& io, const Staging& staging, const fs::path& relative,
                                         std::set<fs::path>& made) {
  platform::UniqueFd folder = platform::open_folder_at(staging.folder.get(), ".");
  if (!folder) return install_error(errno);
  fs::path reached;
  for (const fs::path& step : relative) {
    reached /= step;
    if (int e = made.insert(reached).second
                    ? io.create_new_folder_at(folder.get(), step.native(), staging.path / reached, 0777, kInstallGrade)
                    : 0)
      return install_error(e);
    folder = platform::open_folder_at(folder.get(), step.native());
    if (!folder) return install_error(errno);
  }
  return folder;
}

// Why the staged tree is not the version the package's manifest makes, as the
// answer's cause.
Status verify_staged_tree(const Staging& staging, const AutomationConnectorManifest& manifest) {
  if (const std::optional<std::string> fault = staged_folder_fault(staging.folder.get(), staging.path, manifest.files))
    return fail_coded(err::connectorInstall, "the unpacked files do not match the manifest: " + *fault);
  return ok_status();
}

// Fills the staging folder and checks it against the manifest.
Status unpack(FileIo& io, const ValidatedConnectorPackage& package, const Staging& staging,
              const std::string& installed_at, const std::stop_token& stop) {
  const fs::path& temp = staging.path;
  std::set<fs::path> made;
  for (const PackageFile& file : package.files) {
    // A large package on a slow disk outlasts the exit's bound: it is given up
    // between two files, before the rename makes anything of it visible.
    if (stop.stop_requested()) return install_cancelled();
    const fs::path relative = QTRY(safe_package_path(file.path));
    const platform::UniqueFd parent = QTRY(staged_folder(io, staging, relative.parent_path(), made));
    if (int e = write_new_file_synced_at(io, kInstallGrade, parent.get(), relative.filename().native(),
                                         temp / relative, file.bytes, kInstalledFileMode))
      return install_error(e);
  }
  // Written anew from the validated record: all keys, files sorted, whatever the
  // package's own connector.json looked like.
  const std::pair<std::string_view, std::string> records[] = {
      {kManifestFile, serialize_connector_manifest(package.manifest)},
      {kInstallRecordFile, serialize_install_record({package.archive_sha256, installed_at})}};
  for (const auto& [name, bytes] : records)
    if (int e =
            write_new_file_synced_at(io, kInstallGrade, staging.folder.get(), std::string(name), temp / name, bytes,
                                     kInstalledFileMode))
      return install_error(e);
  // The folders' entries, deepest first: the version folder is whole on the disk
  // before the rename puts it in place.
  std::vector<fs::path> folders(made.begin(), made.end());
  std::stable_sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
  for (const fs::path& folder : folders) {
    const platform::UniqueFd open = platform::open_folder_below_at(staging.folder.get(), folder);
    if (!open) return install_error(errno);
    if (int e = io.flush_open_folder(open.get(), temp / folder, kInstallGrade)) return install_error(e);
  }
  if (int e = io.flush_open_folder(staging.folder.get(), temp, kInstallGrade)) return install_error(e);
  if (stop.stop_requested()) return install_cancelled();
  // What the files written came to on the disk, before anything of it is visible:
  // a version placed torn would block its own reinstall.
  return verify_staged_tree(staging, package.manifest);
}

// Where a version folder is placed: its "versions" folder, made when missing and
// reached from the connectors folder without following a link.
struct VersionPlace {
  fs::path path;               // <connectors>/<id>/versions/<version>
  platform::UniqueFd versions; // <connectors>/<id>/versions
};

Result<VersionPlace> open_version_place(FileIo& io, const Staging& staging, const fs::path& version_dir) {
  VersionPlace place{version_dir, {}};
  const fs::path versions = version_dir.parent_path();
  if (std::error_code ec = io.create_folders(versions, kInstallGrade)) return install_error(ec);
  const platform::UniqueFd id =
      platform::open_folder_at(staging.root.get(), versions.parent_path().filename().native());
  if (id) place.versions = platform::open_folder_at(id.get(), versions.filename().native());
  if (!place.versions) return install_error(errno);
  return place;
}

// What placing the staged tree came to.
enum class Placed { placed, there_already };

// Renames the staging folder to the version folder, never over one: a version
// another install placed meanwhile (a second instance over the same connectors
// folder) stays, and is what the caller then finds.
Result<Placed> place_version(FileIo& io, const Staging& staging, const VersionPlace& place) {
  // Its name in the connectors folder is what the rename moves: a folder put there
  // instead (or a link) is not the tree checked.
  if (!staging.in_place())
    return fail_coded(err::connectorInstall, path_to_text(staging.path) + ": moved while it was filled");
  const int e = io.rename_no_replace_at(staging.root.get(), staging.name, staging.path, place.versions.get(),
                                        place.path.filename().native(), place.path, kInstallGrade);
  if (e == EEXIST || e == ENOTEMPTY) return Placed::there_already;
  if (e) return install_error(e);
  (void)io.flush_open_folder(place.versions.get(), place.path.parent_path(), kInstallGrade);
  return Placed::placed;
}

}  // namespace

void remove_abandoned_connector_installs(Services& services) { remove_abandoned_installs(services.profile()); }

Result<ConnectorPackageInfo> inspect_connector_package(const fs::path& package_path) {
  const ValidatedConnectorPackage package = QTRY(validate_connector_package(package_path));
  const AutomationConnectorManifest& m = package.manifest;
  ConnectorPackageInfo info;
  info.package_path = path_to_text(package_path);
  info.archive_sha256 = package.archive_sha256;
  info.id = m.id;
  info.title = m.title;
  info.kind = m.kind;
  info.destination_id = m.destination_id;
  info.version = m.version;
  info.min_app_version = m.min_app_version;
  info.compatible = is_app_compatible(m.min_app_version);
  info.protocol_version = m.protocol_version;
  info.runtime = m.runtime;
  info.operations = m.operations;
  return info;
}

namespace {

// Reads the registry afresh under its lock, makes `version` active when
// `activate`, and writes it: what another process changed since the install read
// it is kept.
Result<ConnectorRegistry> record_install(Services& services, const fs::path& root, const std::string& id,
                                         const std::string& version, bool activate) {
  const ConnectorRegistryHold lock = QTRY(lock_connector_registry(services, root));
  ConnectorRegistry registry = QTRY(read_connector_registry(root));
  if (activate) record_connector_activation(registry, id, version);
  QTRY(write_connector_registry(services.file_io(), root, registry));
  return registry;
}

// The answer of an install that finds its version in place: the same archive
// again is a success that changes no file of it (only the activation), another
// archive of the same id and version is refused. `registry`: as read before.
Result<ConnectorListing> answer_installed(Services& services, const fs::path& root, const ConnectorRegistry& registry,
                                          const ValidatedConnectorPackage& package, const fs::path& version_dir) {
  const AutomationConnectorManifest& m = package.manifest;
  const CheckedVersion installed = check_installed_version(m.id, m.version, version_dir, std::nullopt);
  if (!installed.entry.integrity_valid || installed.entry.archive_sha256 != package.archive_sha256)
    return fail_coded(err::connectorVersionExists, m.id + " " + m.version);
  if (!installed.entry.compatible) return build_connector_listing(root, registry);
  return build_connector_listing(root, QTRY(record_install(services, root, m.id, m.version, true)));
}

}  // namespace

Result<ConnectorListing> install_connector_package(Services& services, const fs::path& package_path,
                                                   std::stop_token stop) {
  // One install of a context at a time: a second of the same version finds it
  // installed instead of failing its rename.
  const std::lock_guard installing(services.shared<ConnectorInstallLock>().mutex);
  FileIo& io = services.file_io();
  const fs::path root = QTRY(ensure_connectors_dir(io, services.profile()));
  remove_abandoned_installs(services.profile());
  // Read before the package, for its error; the change itself reads it again.
  const ConnectorRegistry registry = QTRY(read_connector_registry(root));
  const ValidatedConnectorPackage package = QTRY(validate_connector_package(package_path));
  if (stop.stop_requested()) return install_cancelled();
  const AutomationConnectorManifest& m = package.manifest;
  const fs::path version_dir = QTRY(connector_version_dir(root, m.id, m.version));
  const bool compatible = is_app_compatible(m.min_app_version);

  struct stat st {};
  if (::stat(version_dir.c_str(), &st) == 0) return answer_installed(services, root, registry, package, version_dir);

  const Staging staging = QTRY(create_staging(io, root));
  std::optional<ConnectorRegistry> recorded;
  Result<Placed> placed = [&]() -> Result<Placed> {
    QTRY(unpack(io, package, staging, rfc3339_utc_millis(services.clock().now()), stop));
    const VersionPlace place = QTRY(open_version_place(io, staging, version_dir));
    const Placed outcome = QTRY(place_version(io, staging, place));
    if (outcome == Placed::there_already) return outcome;
    Result<ConnectorRegistry> registered = record_install(services, root, m.id, m.version, compatible);
    if (!registered) {
      // The folder the rename placed, as long as it is still the one staged.
      if (platform::names_folder(place.versions.get(), version_dir.filename().native(), staging.folder.get()))
        (void)platform::remove_tree_at(place.versions.get(), version_dir.filename().native());
      return registered.take_error();
    }
    recorded = std::move(*registered);
    return outcome;
  }();
  if (!placed || *placed == Placed::there_already) staging.remove();
  if (!placed) return placed.take_error();
  // Another install placed the version while this one unpacked it: the answer is
  // the one for the version found installed, against the registry as it is now.
  if (*placed == Placed::there_already)
    return answer_installed(services, root, QTRY(read_connector_registry(root)), package, version_dir);
  return build_connector_listing(root, *recorded);
}

}  // namespace quillet::connectors
