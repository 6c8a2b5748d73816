/*
 * Checks what is about to be handed to the desktop and returns either the value or a coded error;
 * nothing is opened here. One check goes from an asset id through the catalog to the disk, while
 * the other two judge text the caller passes in. Disk answers hold only for the moment of the
 * check, so a file or folder may still vanish afterwards.
 */
#include "catalog/catalog_browse/shell_open.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "db/repository/assets/logical_assets.h"
#include "lib/error_codes.h"
#include "lib/errors.h"
#include "models/catalog/asset.h"

namespace quillet::catalog::catalog_browse {

const std::array<std::string_view, 3>& allowed_links() {
  // Static, so the returned reference outlives the call. The count is part of the return type:
  // another link means raising it here and in the header.
  static constexpr std::array<std::string_view, 3> links = {QUILLET_PRIVACY_POLICY_URL,
                                                            QUILLET_PRIVACY_POLICY_UK_URL, QUILLET_CHANNEL_URL};
  return links;
}

Result<std::string> existing_asset_file_path(db::CatalogPool& pool, std::string_view asset_id) {
  const std::vector<models::Asset> assets = QTRY(db::load_assets_with_members(pool, {std::string(asset_id)}));
  if (assets.empty()) return fail_code_only(err::assetNotFound);
  const auto& files = assets.front().files;
  // The first member with the main role wins if there are several.
  auto main = std::find_if(files.begin(), files.end(),
                           [](const models::AssetFile& f) { return f.role == models::AssetFileRole::Main; });
  if (main == files.end()) return fail_code_only(err::assetNotFound);
  std::error_code ec;
  // With the error code given, a path that cannot be read counts as missing instead of throwing.
  if (!std::filesystem::is_regular_file(main->full_path, ec)) return fail_coded(err::fileMissing, main->full_path);
  return main->full_path;
}

Status check_folder_to_reveal(std::string_view folder) {
  const std::filesystem::path path(folder);
  std::error_code ec;
  if (!path.is_absolute() || !std::filesystem::is_directory(path, ec)) return fail_coded(err::folderMissing, folder);
  return {};
}

Status check_allowed_link(std::string_view url) {
  const auto& links = allowed_links();
  if (std::find(links.begin(), links.end(), url) == links.end()) return fail_coded(err::linkNotAllowed, url);
  return {};
}

}  // namespace quillet::catalog::catalog_browse
