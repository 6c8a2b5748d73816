// Copies of catalogued files, over a real catalog and real files, seen through a
// recording stand-in for the context's file-I/O seam.

#include "catalog/asset_lifecycle/asset_copy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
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

// The copy's plan is journaled before its first file is copied, so a journal that
// cannot be written refuses the copy with nothing made; the journal is marked once
// every staged copy is on the disk, before the first is put in place, and goes once
// every copy's sidecar is in place.
TEST_F(AssetCopyThroughTheSeam, JournalsItsPlanBeforeTheFirstFileAndDropsItOnceEverySidecarIsInPlace) {
  fs::create_directories(dest());
  save({on_disk(kFirst, "a.jpg"), on_disk(kSecond, "b.jpg")});
  const fs::path journals = services().profile().copy_recovery_dir();
  const models::CopyAssetsRequest request{{kFirst, kSecond}, dest().string(), "{name}-{n}"};
  // A file where the transaction's folder is made.
  io_->before_each_step([&](const quillet::test::FileStep& step) {
    if (step.op == "create_folders" && step.path.parent_path() == journals) test::write_text(step.path, "in the way");
  });
  const Result<CopyAssetsResult> refused =
      copy_assets(quillet::testing::begun_file_mutation(services()), services(), request);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("quillet:copyFailed|" + journals.string() + "/", 0), 0u) << refused.error();
  EXPECT_TRUE(fs::is_empty(dest()));

  io_->before_each_step({});
  for (const auto& placed : fs::directory_iterator(journals)) fs::remove(placed.path());
  io_->clear();
  ok(copy_assets(quillet::testing::begun_file_mutation(services()), services(), request));
  const std::vector<quillet::test::FileStep> steps = io_->file_steps();
  auto first = [&](const std::function<bool(const quillet::test::FileStep&)>& is) {
    return std::find_if(steps.begin(), steps.end(), is) - steps.begin();
  };
  auto last = [&](const std::function<bool(const quillet::test::FileStep&)>& is) {
    return steps.rend() - std::find_if(steps.rbegin(), steps.rend(), is) - 1;
  };
  auto in_dest = [&](const quillet::test::FileStep& step) { return step.path.parent_path() == dest(); };
  const auto journaled = first([](const auto& step) { return step.path.filename() == "journal.json"; });
  const auto marked = first([](const auto& step) { return step.path.filename() == "staged.marker"; });
  const auto dropped = first([&](const auto& step) { return step.op == "remove_tree" && step.path.parent_path() == journals; });
  EXPECT_LT(journaled, first(in_dest));
  EXPECT_LT(last([](const auto& step) {
              return step.op == "flush_file" && step.path.filename().string().starts_with(".quillet-copy-");
            }),
            marked);
  EXPECT_LT(marked, first([](const auto& step) { return step.op == "rename_no_replace"; }));
  EXPECT_GT(dropped, last([&](const auto& step) { return in_dest(step) && step.path.extension() == ".quillet"; }));
  EXPECT_LT(dropped, static_cast<std::ptrdiff_t>(steps.size()));
  EXPECT_TRUE(fs::is_empty(journals));
  EXPECT_TRUE(fs::is_regular_file(dest() / "b-2.quillet"));
}

}  // namespace
}  // namespace quillet::catalog::asset_lifecycle
