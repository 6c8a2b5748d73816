#pragma once
// What the open and reveal commands hand to the desktop: an asset's main file, a
// folder given by the front end, or one of the program's fixed web links.

#include <array>
#include <string>
#include <string_view>

#include "db/connection/catalog_connection.h"
#include "lib/result.h"

namespace quillet::catalog::catalog_browse {

// The links the front end may open, fixed when the program is built.
const std::array<std::string_view, 3>& allowed_links();

// The path of the asset's main file when it names an existing regular file
// (links followed). "quillet:assetNotFound" without the asset or a main member;
// "quillet:fileMissing|<stored path>" when the file is gone.
Result<std::string> existing_asset_file_path(db::CatalogPool& pool, std::string_view asset_id);

// An absolute path of an existing directory (links followed); else
// "quillet:folderMissing|<folder as given>".
Status check_folder_to_reveal(std::string_view folder);

// One of `allowed_links()`, byte for byte; else "quillet:linkNotAllowed|<url>".
Status check_allowed_link(std::string_view url);

}  // namespace quillet::catalog::catalog_browse
