#pragma once
// What the benchmarks of the program's own services over a catalog share: a
// profile in a scratch folder with its services, and the image assets it holds.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "bench_support.h"
#include "db/repository/assets/asset_rows.h"
#include "lib/path_keys.h"
#include "models/catalog/asset.h"
#include "services/services.h"

namespace quillet::bench {

// The record of image "IMG_<i, five digits>.jpg" in `folder` (its root too), with
// a catalog id (a UUID) made from `i`.
inline models::Asset catalogued_image(const std::filesystem::path& folder, int i, std::int64_t file_size) {
  char name[32], id[40];
  std::snprintf(name, sizeof name, "IMG_%05d.jpg", i);
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
  models::Asset a;
  a.id = id;
  a.root_folder = folder.string();
  a.parent_folder = folder.string();
  a.file_name = name;
  a.full_path = (folder / name).string();
  a.asset_type = models::AssetType::Image;
  a.file_size = file_size;
  a.modified_at_utc = a.indexed_at_utc = "2025-01-01T00:00:00.000Z";
  a.basename_key = basename_key_of_str(a.full_path);
  return a;
}

// A scratch folder with a profile "profile" whose catalog is current, and the
// services over it; all removed again at the end.
struct ProfileWorkspace {
  std::filesystem::path dir = make_scratch_dir();
  std::filesystem::path catalog = dir / "profile" / "data" / "quillet.db";
  std::unique_ptr<Services> services;

  ProfileWorkspace() {
    std::filesystem::create_directories(catalog.parent_path());
    make_catalog(catalog);
    services = std::make_unique<Services>(ProfileLayout(dir / "profile"));
  }
  ~ProfileWorkspace() {
    services.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void save(const std::vector<models::Asset>& assets) { must(db::save_asset(services->catalog(), assets), "save_asset"); }

  ProfileWorkspace(const ProfileWorkspace&) = delete;
  ProfileWorkspace& operator=(const ProfileWorkspace&) = delete;
};

}  // namespace quillet::bench
