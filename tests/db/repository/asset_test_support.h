#pragma once
// Asset records and rows for the repository tests of the asset tables.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/repository/assets/asset_rows.h"
#include "db/repository/metadata/drafts.h"
#include "db/repository/repository_test_support.h"
#include "lib/path_keys.h"
#include "models/catalog/asset.h"
#include "models/catalog/asset_metadata.h"

namespace quillet::db::testing {

inline std::vector<std::string> ids_of(const std::vector<models::Asset>& assets) {
  std::vector<std::string> out;
  for (const models::Asset& a : assets) out.push_back(a.id);
  return out;
}

// A file record under `root` whose folder, name and basename key follow its path.
inline models::Asset asset_at(const std::string& id, const std::string& root, const std::string& full_path,
                              models::AssetType type = models::AssetType::Image) {
  models::Asset a;
  a.id = id;
  a.root_folder = root;
  const auto slash = full_path.rfind('/');
  a.parent_folder = full_path.substr(0, slash);
  a.file_name = full_path.substr(slash + 1);
  a.full_path = full_path;
  a.asset_type = type;
  a.file_size = 100;
  a.modified_at_utc = "2024-01-01T00:00:00.000Z";
  a.indexed_at_utc = "2024-01-01T00:00:00.000Z";
  a.basename_key = basename_key_of_str(full_path);
  return a;
}

// The record of the existing file `file` under `root` (as asset_at), with the file's size.
inline models::Asset asset_of_file(const std::string& id, const std::filesystem::path& root,
                                   const std::filesystem::path& file,
                                   models::AssetType type = models::AssetType::Image) {
  models::Asset a = asset_at(id, root.string(), file.string(), type);
  a.file_size = static_cast<std::int64_t>(std::filesystem::file_size(file));
  return a;
}

// Catalogues the existing file `file` under `root` in `pool` (as asset_of_file),
// with `draft` stored as its metadata draft when given.
inline ::testing::AssertionResult catalogue_file(CatalogPool& pool, const std::string& id,
                                                 const std::filesystem::path& root, const std::filesystem::path& file,
                                                 const std::optional<models::AssetMetadata>& draft = std::nullopt,
                                                 models::AssetType type = models::AssetType::Image) {
  if (Status saved = save_asset(pool, {asset_of_file(id, root, file, type)}); !saved)
    return ::testing::AssertionFailure() << "save_asset " << file << ": " << saved.error();
  if (draft)
    if (Result<bool> stored = store_metadata_draft(pool, *draft); !stored)
      return ::testing::AssertionFailure() << "store_metadata_draft " << id << ": " << stored.error();
  return ::testing::AssertionSuccess();
}

// Records of the files "<root>/<id><extension>", one per id in order: a selection
// as a command hands it to a run.
inline std::vector<models::Asset> assets_of(const std::vector<std::string>& ids, const std::string& extension = ".jpg",
                                            models::AssetType type = models::AssetType::Image,
                                            const std::string& root = "/media") {
  std::vector<models::Asset> out;
  for (const std::string& id : ids) out.push_back(asset_at(id, root, root + "/" + id + extension, type));
  return out;
}

class AssetRepositoryFixture : public RepositoryFixture {
 protected:
  void save(const std::vector<models::Asset>& assets) {
    Status st = save_asset(pool(), assets);
    ASSERT_TRUE(st.ok()) << st.error();
  }
  // A pool whose catalog cannot be opened: calls that need no connection succeed
  // on it, the others fail.
  CatalogPool& broken_pool() { return broken_; }

  CatalogPool broken_{dir_ / "missing" / "folder" / "quillet.db"};
};

}  // namespace quillet::db::testing
