#pragma once
// A real catalog, a media root on disk and the scan run against them, with the
// progress events it sends collected.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "catalog/asset_lifecycle/folder_scan.h"
#include "db/repository/repository_test_support.h"
#include "lib/json/parse.h"
#include "media/image_codec.h"
#include "media/raster.h"
#include "services/event_recorder.h"
#include "support/temp_dir.h"

namespace quillet::catalog::asset_lifecycle::testing {

class ScanFixture : public db::testing::RepositoryFixture {
 protected:
  void SetUp() override {
    RepositoryFixture::SetUp();
    std::filesystem::create_directories(root_);
    events_.listen(services().events());
  }

  Result<FolderIndexResult> scan(const std::filesystem::path& folder, bool recursive = true,
                                 std::optional<std::string> operation_id = std::nullopt) {
    ScanRequest request{root_.string(), folder.string(), recursive, {}, std::move(operation_id)};
    return scan_catalog_folder(services(), request, env_);
  }
  FolderIndexResult scan_ok(const std::filesystem::path& folder, bool recursive = true) {
    Result<FolderIndexResult> r = scan(folder, recursive);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? std::move(*r) : FolderIndexResult{};
  }

  // A real PNG of the given size (distinct sizes give distinct bytes).
  void write_png(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h) {
    std::filesystem::create_directories(path.parent_path());
    ASSERT_TRUE(media::save_png_image(media::Raster::make(w, h, media::PixelLayout::Rgb8), path).ok());
  }

  // "<name> <payload>" of each event sent so far.
  std::vector<std::string> events() { return events_.lines(); }

  std::filesystem::path root_ = dir_ / "root";
  ScanEnvironment env_{platform::MountTables{platform::kProcMountInfo, dir_ / "no-fstab"}};
  test::EventRecorder events_;
};

}  // namespace quillet::catalog::asset_lifecycle::testing
