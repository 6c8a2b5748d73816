/*
 * Reads folders straight from the disk and joins them with asset rows from the catalog. Every
 * listing goes through for_each_entry, whose visitor decides whether to go on, and uses
 * is_visible_subfolder, so all of them agree on what counts as a folder. A read error in the
 * middle of a listing ends it quietly and keeps what was found. Only list_folder_contents and
 * list_subfolders return errors: for a top folder that is not a directory and, in the first, for a
 * failed query.
 */
#include "catalog/folders/folder_listing.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "db/repository/assets/asset_rows.h"
#include "db/repository/assets/logical_identities.h"
#include "lib/errors.h"
#include "lib/json/record.h"
#include "lib/path_keys.h"
#include "lib/text.h"
#include "models/catalog/compound_assets.h"

namespace quillet::catalog::folders {

QUILLET_JSON_RECORD_DEFINE(SubfolderEntry,
    field<&Self::name>("name"),
    field<&Self::full_path>("fullPath"),
    field<&Self::has_subfolders>("hasSubfolders"));

QUILLET_JSON_RECORD_DEFINE(FolderContents,
    field<&Self::subfolders>("subfolders"),
    field<&Self::assets>("assets"));

namespace fs = std::filesystem;

namespace {

// A name that is not UTF-8 cannot be judged as text and is shown.
bool is_hidden_name(const std::string& name) {
  return !name.empty() && name.front() == '.' && is_valid_utf8(name);
}

// A real directory (not a link to one) with a name that is not hidden.
bool is_visible_subfolder(const fs::directory_entry& entry) {
  if (is_hidden_name(entry.path().filename().native())) return false;
  std::error_code ec;
  // Does not follow links, so a link to a directory is turned away here. This also keeps the
  // recursive walk from circling through a link to a parent.
  fs::file_status st = entry.symlink_status(ec);
  return !ec && st.type() == fs::file_type::directory;
}

// Calls `visit` with each entry of `folder` that can be read, until it returns false.
// A folder that cannot be listed has no entries.
template <class Visit>
void for_each_entry(const fs::path& folder, Visit&& visit) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // increment(ec) stores a read error where ++ would throw; the loop then stops at the `ec` test.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec))
    if (!visit(*it)) return;
}

// Collects folders depth first, each before its own subfolders. All levels append to the same
// list, so the limit counts the whole tree.
struct SubfolderWalk {
  std::vector<std::string> found;

  bool full() const { return found.size() >= kSubfolderListLimit; }

  void walk(const fs::path& folder, int depth) {
    for_each_entry(folder, [&](const fs::directory_entry& entry) {
      if (!is_visible_subfolder(entry)) return true;
      found.push_back(path_to_text(entry.path()));
      // Tested after each addition, so the list never grows past the limit.
      if (full()) return false;
      // `depth` is the level of the entries being listed: level 8 is still added but not entered.
      if (depth < kSubfolderListDepth) walk(entry.path(), depth + 1);
      // The call below may have filled the list; returning false here ends each outer level in
      // turn.
      return !full();
    });
  }
};

}  // namespace

bool has_visible_subfolder(const fs::path& folder) {
  bool found = false;
  for_each_entry(folder, [&](const fs::directory_entry& entry) {
    found = is_visible_subfolder(entry);
    return !found;
  });
  return found;
}

std::vector<std::string> folders_with_subfolders(const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  for (const std::string& root : roots)
    if (has_visible_subfolder(root)) out.push_back(root);
  return out;
}

Result<FolderContents> list_folder_contents(db::CatalogPool& pool, std::string_view root_folder,
                                            std::string_view folder) {
  const fs::path dir{std::string(folder)};
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return fail_coded(err::folderNotFound, folder);

  FolderContents contents;
  // Holds the lower-cased name beside each entry, so it is computed once and not in every
  // comparison.
  std::vector<std::pair<std::string, SubfolderEntry>> keyed;
  for_each_entry(dir, [&](const fs::directory_entry& entry) {
    if (!is_visible_subfolder(entry)) return true;
    SubfolderEntry sub{path_to_text(entry.path().filename()), path_to_text(entry.path()),
                       has_visible_subfolder(entry.path())};
    // std::move is only a cast, and the pair is built after both arguments are evaluated, so the
    // key is read from an intact name.
    keyed.emplace_back(unicode_lower(sub.name), std::move(sub));
    return true;
  });
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  contents.subfolders.reserve(keyed.size());
  for (auto& [key, sub] : keyed) contents.subfolders.push_back(std::move(sub));

  std::vector<models::Asset> assets = QTRY(db::list_assets_in_folder(pool, folder));
  // Read for the whole root, not just this folder, and used to combine the folder's rows into
  // logical assets.
  auto identities = QTRY(db::list_root_logical_identities(pool, root_folder));
  contents.assets = models::combine_compound_assets(std::move(assets), identities);
  return contents;
}

Result<std::vector<std::string>> list_subfolders(std::string_view root_folder) {
  const fs::path root{std::string(root_folder)};
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return fail_coded(err::folderMissing, root_folder);
  SubfolderWalk walk;
  walk.walk(root, 1);
  // Sorting follows the cut: in a tree above the limit, the list holds the first folders met by
  // the walk, not the first by name.
  std::sort(walk.found.begin(), walk.found.end());
  // A member of a local is not moved implicitly; without std::move the list would be copied.
  return std::move(walk.found);
}

}  // namespace quillet::catalog::folders
