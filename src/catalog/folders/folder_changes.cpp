#include "catalog/folders/folder_changes.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "file_changes/compound_recovery/folder_rename_recovery.h"
#include "file_changes/file_mutation.h"
#include "db/repository/assets/asset_fields.h"
#include "db/repository/assets/folder_rename.h"
#include "media/inspector_preview/inspector_preview.h"
#include "lib/errors.h"
#include "lib/json/record.h"
#include "catalog/asset_lifecycle/busy_folders.h"
#include "lib/path_keys.h"
#include "lib/text.h"
#include "platform/fs.h"
#include "file_changes/relocation_recovery/relocation_staging.h"

namespace quillet::catalog::folders {

QUILLET_JSON_RECORD_DEFINE(FolderRenameResult,
    field<&Self::old_path>("oldPath"),
    field<&Self::new_path>("newPath"),
    field<&Self::updated_asset_ids>("updatedAssetIds"),
    field<&Self::was_registered_root>("wasRegisteredRoot"));

namespace fs = std::filesystem;

namespace {

// Anything at all, a dangling link included: the name is taken.
bool name_taken(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

Result<bool> is_registered_root(Services& services, std::string_view folder) {
  const std::string key = folder_key(folder);
  for (const std::string& root : QTRY(db::list_root_folders(services.catalog())))
    if (folder_key(root) == key) return true;
  for (const std::string& recent : QTRY(services.settings().load()).recent_folders)
    if (folder_key(recent) == key) return true;
  return false;
}

Status refuse_busy(Services& services, std::string_view full_path) {
  if (services.shared<catalog::asset_lifecycle::BusyFolders>().is_busy(fs::path(std::string(full_path))))
    return fail(coded_error(err::folderBusyIndexing, full_path));
  return {};
}

// The folder without trailing "/", so that its last component is its own name.
std::string without_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

}  // namespace

Result<std::string> create_subfolder(const file_changes::FileMutation&, std::string_view parent,
                                     std::string_view name) {
  QTRY(file_changes::relocation_recovery::validate_file_name(name));
  const fs::path parent_path{std::string(parent)};
  std::error_code ec;
  const fs::path canonical = fs::canonical(parent_path, ec);
  if (ec) return fail("Parent folder " + std::string(parent) + " is unavailable: " + io_error_to_string(ec));
  if (!fs::is_directory(canonical, ec)) return fail_coded(err::folderNotFound, parent);

  const fs::path target = parent_path / std::string(name);
  const std::string target_text = path_to_text(target);
  if (name_taken(target)) return fail_coded(err::folderAlreadyExists, target_text);
  // mkdir never replaces: a folder that appeared since the check fails here.
  if (::mkdir(target.c_str(), 0777) != 0)
    return fail_coded(err::folderCreateFailed, path_error_text(target, errno));
  return target_text;
}

Result<FolderRenameResult> rename_folder(Services& services, std::string_view full_path, std::string_view new_name) {
  QTRY(file_changes::relocation_recovery::validate_file_name(new_name));
  // Scans take no mutation lock: fail fast before waiting for it, and ask again once
  // it is held.
  QTRY(refuse_busy(services, full_path));
  const file_changes::FileMutation mutation = QTRY(file_changes::begin_file_mutation(services));
  QTRY(refuse_busy(services, full_path));

  std::error_code ec;
  const fs::path canonical = fs::canonical(fs::path(std::string(full_path)), ec);
  if (ec) return fail("Folder " + std::string(full_path) + " is unavailable: " + io_error_to_string(ec));
  if (!fs::is_directory(canonical, ec)) return fail_coded(err::folderNotFound, full_path);

  const fs::path source{without_trailing_slashes(full_path)};
  const fs::path parent = source.parent_path();
  if (parent.empty() || source == parent) return fail_coded(err::folderRenameFailed, "the folder has no parent");
  const fs::path target = parent / std::string(new_name);
  if (name_taken(target)) return fail_coded(err::folderAlreadyExists, path_to_text(target));

  FolderRenameResult result;
  result.old_path = std::string(full_path);
  result.new_path = path_to_text(target);
  result.was_registered_root = QTRY(is_registered_root(services, result.old_path));

  db::CatalogPool& pool = services.catalog();
  const std::string marker =
      QTRY(file_changes::compound_recovery::record_folder_rename_commit(pool, result.old_path, result.new_path, result.was_registered_root));
  int os_error = 0;
  // A folder that appeared at the target since the check is never replaced.
  if (!platform::rename_noreplace(services.file_io(), source, target, err::folderRenameFailed, &os_error)) {
    (void)db::delete_folder_rename_commit(pool, marker);
    return fail_coded(err::folderRenameFailed, path_error_text(result.old_path, os_error));
  }
  // The catalog names the new place next: the rename must be on the disk before it,
  // or a power cut after its commit brings the folder back where it no longer looks.
  // Should the flush fail, the marker stays and the recovery guard reads the disk.
  if (const int err = services.file_io().flush_folder(parent, Durability::journal))
    return fail_coded(err::folderRenameFailed, path_error_text(parent, err));
  auto updated = db::rename_folder_in_catalog(pool, result.old_path, result.new_path, result.was_registered_root);
  // The marker stays: the recovery guard finishes the catalog side.
  if (!updated) return fail_coded(err::folderRenameFailed, updated.error());
  result.updated_asset_ids = std::move(updated).value();
  QTRY(db::delete_folder_rename_commit(pool, marker));
  media::inspector_preview::grant_preview_access(services, target);
  return result;
}

}  // namespace quillet::catalog::folders
