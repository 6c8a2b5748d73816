#include "connectors/install.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <mutex>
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

Status write_new(FileIo& io, const fs::path& path, std::string_view bytes) {
  if (int e = write_new_file_synced(io, kInstallGrade, path, bytes, kInstalledFileMode)) return install_error(e);
  return ok_status();
}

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
struct Staging {
  fs::path path;
  std::string name;
  platform::UniqueFd root;    // the connectors folder, as the install reaches it
  platform::UniqueFd folder;  // holds the lock while open

  // Removes the folder when it is still the one this install made.
  void remove() const {
    if (platform::names_folder(root.get(), name, folder.get())) (void)platform::remove_tree_at(root.get(), name);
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
    // The folder is new: one already there is not this installation's to fill.
    struct stat st {};
    if (::fstatat(staging.root.get(), staging.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      return install_error(std::make_error_code(std::errc::file_exists));
    if (std::error_code ec = io.create_folders(staging.path, kInstallGrade)) return install_error(ec);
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
    if (platform::names_folder(staging.root.get(), staging.name, staging.folder.get())) return staging;
  }
  return install_error(EAGAIN);
}

// Why the staged tree is not the version the package's manifest makes, as the
// answer's cause.
Status verify_staged_tree(const fs::path& temp, const AutomationConnectorManifest& manifest) {
  if (const std::optional<std::string> fault = version_folder_fault(temp, manifest.files))
    return fail_coded(err::connectorInstall, "the unpacked files do not match the manifest: " + *fault);
  return ok_status();
}

// Fills the staging folder, checks it against the manifest and renames it to the
// version folder.
Status unpack(FileIo& io, const ValidatedConnectorPackage& package, const fs::path& temp, const fs::path& version_dir,
              const std::string& installed_at, const std::stop_token& stop) {
  for (const PackageFile& file : package.files) {
    // A large package on a slow disk outlasts the exit's bound: it is given up
    // between two files, before the rename makes anything of it visible.
    if (stop.stop_requested()) return install_cancelled();
    const std::string relative = QTRY(safe_package_path(file.path));
    const fs::path target = temp / relative;
    if (std::error_code ec = io.create_folders(target.parent_path(), kInstallGrade)) return install_error(ec);
    QTRY(write_new(io, target, file.bytes));
  }
  // Written anew from the validated record: all keys, files sorted, whatever the
  // package's own connector.json looked like.
  QTRY(write_new(io, temp / kManifestFile, serialize_connector_manifest(package.manifest)));
  QTRY(write_new(io, temp / kInstallRecordFile, serialize_install_record({package.archive_sha256, installed_at})));
  // The files' entries, deepest folder first: the version folder is whole on the
  // disk before the rename puts it in place.
  std::vector<fs::path> folders{temp};
  for (const PackageFile& file : package.files)
    for (fs::path f = (temp / QTRY(safe_package_path(file.path))).parent_path(); f != temp; f = f.parent_path())
      if (std::find(folders.begin(), folders.end(), f) == folders.end()) folders.push_back(f);
  std::sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
  for (const fs::path& folder : folders)
    if (int e = io.flush_folder(folder, kInstallGrade)) return install_error(e);
  if (stop.stop_requested()) return install_cancelled();
  // What the files written came to on the disk, before anything of it is visible:
  // a version placed torn would block its own reinstall.
  QTRY(verify_staged_tree(temp, package.manifest));
  if (std::error_code ec = io.create_folders(version_dir.parent_path(), kInstallGrade)) return install_error(ec);
  if (int e = io.rename(temp, version_dir, kInstallGrade)) return install_error(e);
  (void)io.flush_folder(version_dir.parent_path(), kInstallGrade);
  return ok_status();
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
  if (::stat(version_dir.c_str(), &st) == 0) {
    const CheckedVersion installed = check_installed_version(m.id, m.version, version_dir, std::nullopt);
    if (!installed.entry.integrity_valid || installed.entry.archive_sha256 != package.archive_sha256)
      return fail_coded(err::connectorVersionExists, m.id + " " + m.version);
    if (!installed.entry.compatible) return build_connector_listing(root, registry);
    return build_connector_listing(root, QTRY(record_install(services, root, m.id, m.version, true)));
  }

  const Staging staging = QTRY(create_staging(io, root));
  if (Status unpacked =
          unpack(io, package, staging.path, version_dir, rfc3339_utc_millis(services.clock().now()), stop);
      !unpacked) {
    staging.remove();
    return unpacked.take_error();
  }
  Result<ConnectorRegistry> recorded = record_install(services, root, m.id, m.version, compatible);
  if (!recorded) {
    // The folder the rename placed, as long as it is still the one staged.
    const platform::UniqueFd versions = platform::open_folder(version_dir.parent_path());
    if (versions && platform::names_folder(versions.get(), version_dir.filename().native(), staging.folder.get()))
      (void)platform::remove_tree_at(versions.get(), version_dir.filename().native());
    return recorded.take_error();
  }
  return build_connector_listing(root, *recorded);
}

}  // namespace quillet::connectors
