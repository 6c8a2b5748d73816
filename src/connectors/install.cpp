#include "connectors/install.h"

#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <system_error>
#include <vector>

#include "connectors/package.h"
#include "connectors/registry.h"
#include "lib/errors.h"
#include "lib/fs_sync.h"
#include "lib/json/record.h"
#include "lib/text.h"
#include "lib/uuid.h"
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

// An installation's steps: the version folder replaces nothing and its folder
// flush is best effort, as a whole-file replacement's.
constexpr Durability kInstallGrade = Durability::replace;

Status write_new(FileIo& io, const fs::path& path, std::string_view bytes) {
  if (int e = write_new_file_synced(io, kInstallGrade, path, bytes)) return install_error(e);
  return ok_status();
}

// Fills the temporary folder and renames it to the version folder.
Status unpack(FileIo& io, const ValidatedConnectorPackage& package, const fs::path& temp, const fs::path& version_dir,
              const std::string& installed_at, const std::stop_token& stop) {
  // The folder is new: one already there is not this installation's to fill.
  struct stat st {};
  if (::lstat(temp.c_str(), &st) == 0) return install_error(std::make_error_code(std::errc::file_exists));
  if (std::error_code ec = io.create_folders(temp, kInstallGrade)) return install_error(ec);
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
  if (std::error_code ec = io.create_folders(version_dir.parent_path(), kInstallGrade)) return install_error(ec);
  if (int e = io.rename(temp, version_dir, kInstallGrade)) return install_error(e);
  (void)io.flush_folder(version_dir.parent_path(), kInstallGrade);
  return ok_status();
}

// Folders of installations that a crash interrupted; only called under the
// registry lock, when no installation of this context is in progress.
void remove_abandoned_installs(const fs::path& root) {
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(kInstallingPrefix)) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
}

}  // namespace

void remove_abandoned_connector_installs(Services& services) {
  auto lock = lock_connector_registry(services);
  remove_abandoned_installs(services.profile().connectors_dir());
}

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

Result<ConnectorListing> install_connector_package(Services& services, const fs::path& package_path,
                                                   std::stop_token stop) {
  auto lock = lock_connector_registry(services);
  FileIo& io = services.file_io();
  const fs::path root = QTRY(ensure_connectors_dir(io, services.profile()));
  remove_abandoned_installs(root);
  ConnectorRegistry registry = QTRY(read_connector_registry(root));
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
    if (installed.entry.compatible) {
      record_connector_activation(registry, m.id, m.version);
      QTRY(write_connector_registry(io, root, registry));
    }
    return build_connector_listing(root, registry);
  }

  const fs::path temp = root / (std::string(kInstallingPrefix) + new_uuid_v4());
  if (Status unpacked = unpack(io, package, temp, version_dir, rfc3339_utc_millis(services.clock().now()), stop);
      !unpacked) {
    std::error_code ignored;
    fs::remove_all(temp, ignored);
    return unpacked.take_error();
  }
  if (compatible) record_connector_activation(registry, m.id, m.version);
  if (Status written = write_connector_registry(io, root, registry); !written) {
    std::error_code ignored;
    fs::remove_all(version_dir, ignored);
    return written.take_error();
  }
  return build_connector_listing(root, registry);
}

}  // namespace quillet::connectors
