/*
 * Writes a marker row for a folder rename and later settles leftover markers by checking which of
 * the two recorded paths is a directory. A row that cannot be settled is noted and the loop goes
 * on, so one bad row does not hold up the others. Such notes still make the whole pass fail, even
 * though markers settled in the same pass are already deleted.
 */
#include "file_changes/compound_recovery/folder_rename_recovery.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "file_changes/compound_recovery/messages.h"
#include "db/repository/assets/folder_rename.h"
#include "lib/errors.h"
#include "lib/uuid.h"

namespace quillet::file_changes::compound_recovery {

Result<std::string> record_folder_rename_commit(db::CatalogPool& pool, std::string_view old_path,
                                                std::string_view new_path, bool was_registered_root) {
  std::string id = new_uuid_v4();
  QTRY(db::insert_folder_rename_commit(pool, id, old_path, new_path, was_registered_root));
  return id;
}

Result<bool> probe_rename_folder(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only ENOENT counts as absent. A permission error, say, must not read as "gone", because the
    // caller decides from that answer whether the catalog follows the rename.
    if (errno == ENOENT) return false;
    return fail(path_error_text(path, errno));
  }
  if (!S_ISDIR(st.st_mode)) return fail(path + ": expected a directory while recovering folder rename");
  return true;
}

Result<std::size_t> pending_folder_rename_recovery_error(db::CatalogPool& pool) {
  const std::vector<db::FolderRenameCommit> rows = QTRY(db::list_folder_rename_commits(pool));
  std::vector<std::string> problems;
  std::size_t resolved = 0;
  for (const db::FolderRenameCommit& row : rows) {
    auto old_exists = probe_rename_folder(row.old_path);
    if (!old_exists) {
      problems.push_back(old_exists.error());
      continue;
    }
    auto new_exists = probe_rename_folder(row.new_path);
    if (!new_exists) {
      problems.push_back(new_exists.error());
      continue;
    }
    const std::string pair = row.old_path + " -> " + row.new_path + ": ";
    // The disk gives an answer only when exactly one path exists. Old true and new false: the
    // folder never moved, so the marker is simply dropped. Old false and new true: the catalog has
    // to follow first.
    if (*old_exists == *new_exists) {
      const char* old_text = *old_exists ? "true" : "false";
      const char* new_text = *new_exists ? "true" : "false";
      problems.push_back(pair + "recovery is ambiguous (old exists: " + old_text + ", new exists: " + new_text +
                         "); the marker was retained");
      continue;
    }
    if (*new_exists) {
      auto renamed = db::rename_folder_in_catalog(pool, row.old_path, row.new_path, row.was_registered_root);
      if (!renamed) {
        problems.push_back(pair + "database reconciliation failed: " + renamed.error());
        continue;
      }
    }
    // Reached only after any needed catalog update succeeded; a failed update keeps its marker for
    // the next pass.
    QTRY(db::delete_folder_rename_commit(pool, row.transaction_id));
    ++resolved;
  }
  if (!problems.empty()) return fail("Folder rename recovery is incomplete: " + join_texts(problems, " | "));
  return resolved;
}

}  // namespace quillet::file_changes::compound_recovery
