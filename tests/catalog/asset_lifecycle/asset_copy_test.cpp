// Copies of catalogued files, over a real catalog and real files, seen through a
// recording stand-in for the context's file-I/O seam.

#include "catalog/asset_lifecycle/asset_copy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "db/repository/asset_test_support.h"
#include "support/file_mutation.h"
#include "support/recording_file_io.h"
#include "support/temp_dir.h"

namespace quillet::catalog::asset_lifecycle {
namespace {

namespace fs = std::filesystem;
using namespace quillet::db::testing;

constexpr const char* kFirst = "00000000-0000-4000-8000-00000000000a";
constexpr const char* kSecond = "00000000-0000-4000-8000-00000000000b";

class AssetCopyThroughTheSeam : public db::testing::RecordingSeam<AssetRepositoryFixture> {
 protected:
  models::Asset on_disk(const std::string& id, const std::string& name) {
    test::write_text(root() / name, "bytes of " + name);
    return asset_at(id, root().string(), (root() / name).string());
  }
  fs::path root() const { return dir_ / "photos"; }
  fs::path dest() const { return dir_ / "d"; }

};

// Each staged copy moves onto its name through the context's seam, in plan order,
// without replacing anything that may have appeared there since the plan.
TEST_F(AssetCopyThroughTheSeam, EachCopyIsPlacedWithoutReplacingThroughTheContextsSeam) {
  fs::create_directories(dest());
  save({on_disk(kFirst, "a.jpg"), on_disk(kSecond, "b.jpg")});
  io_->clear();
  const CopyAssetsResult copied = ok(copy_assets(quillet::testing::begun_file_mutation(services()), services(),
                                                 models::CopyAssetsRequest{{kFirst, kSecond}, dest().string(),
                                                                           "{name}-{n}"}));
  ASSERT_EQ(copied.assets.size(), 2u);
  EXPECT_EQ(test::read_text(dest() / "b-2.jpg"), "bytes of b.jpg");
  std::vector<quillet::test::FileStep> placed;
  for (const quillet::test::FileStep& step : io_->steps_in(dest()))
    if (step.path.extension() == ".jpg") placed.push_back(step);
  EXPECT_EQ(placed, (std::vector<quillet::test::FileStep>{
                        {"rename_no_replace", dest() / "a-1.jpg", Durability::replace},
                        {"rename_no_replace", dest() / "b-2.jpg", Durability::replace},
                    }));
}

}  // namespace
}  // namespace quillet::catalog::asset_lifecycle
