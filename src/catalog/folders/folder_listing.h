#pragma once
// What the folder browser shows: the visible subfolders of a folder with the
// catalog assets directly in it, every subfolder of a root for folder pickers, and
// which roots have subfolders at all. Hidden folders (a name beginning with ".",
// which is also how moves and copies name their staging files) and symbolic links
// are never shown, nor anything below them. Listings change nothing on disk.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "lib/json/record_decl.h"
#include "lib/result.h"
#include "models/catalog/asset.h"

namespace quillet::catalog::folders {

struct SubfolderEntry {
  std::string name;       // the directory's own name
  std::string full_path;  // the listed folder joined with the name
  bool has_subfolders = false;

  bool operator==(const SubfolderEntry&) const = default;
};
QUILLET_JSON_RECORD(SubfolderEntry);

struct FolderContents {
  std::vector<SubfolderEntry> subfolders;
  std::vector<models::Asset> assets;
};
QUILLET_JSON_RECORD(FolderContents);

inline constexpr std::size_t kSubfolderListLimit = 5000;
inline constexpr int kSubfolderListDepth = 8;

// Whether the folder holds a visible subfolder; stops at the first one. A folder
// that cannot be listed has none.
bool has_visible_subfolder(const std::filesystem::path& folder);

// The roots, in the order given and with repeats kept, that hold a visible subfolder.
std::vector<std::string> folders_with_subfolders(const std::vector<std::string>& roots);

// The visible subfolders of `folder`, ordered by lower-cased name (names equal after
// lower-casing keep their listing order), and its catalog assets, one record per
// logical asset of `root_folder`. Errors: "folderNotFound|<folder>" for a folder that
// is not a directory; the repository's errors.
Result<FolderContents> list_folder_contents(db::CatalogPool& pool, std::string_view root_folder,
                                            std::string_view folder);

// Every visible folder from one to eight levels below the root, at most 5000, sorted
// by byte order. The walk keeps one directory open per level. Error:
// "folderMissing|<root>" for a root that is not a directory.
Result<std::vector<std::string>> list_subfolders(std::string_view root_folder);

}  // namespace quillet::catalog::folders
