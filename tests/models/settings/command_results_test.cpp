/*
 * Pins the exact JSON text that the command result serializers produce. Whole strings are
 * compared, so key order, spacing and the choice between null and an empty list all count. The
 * first test passes small literal values straight to the serializers, and the second puts catalog
 * records inside results to check that they keep their own written form.
 */
#include "models/settings/command_results.h"

#include <gtest/gtest.h>

#include "lib/json/codec.h"

namespace quillet {
namespace {

TEST(CommandResults, CompactWriting) {
  // The braces fill the members by position, so swapping the two path members in the struct would
  // still compile and only show up here as exchanged paths.
  EXPECT_EQ(serialize_folder_rename_result({"/a/b", "/a/c", {}, true}),
            R"({"oldPath":"/a/b","newPath":"/a/c","updatedAssetIds":[],"wasRegisteredRoot":true})");
  EXPECT_EQ(serialize_folder_contents({}), R"({"subfolders":[],"assets":[]})");
  EXPECT_EQ(serialize_selection_info({}), R"({"selectedCount":0,"statuses":[],"fileGroups":{}})");
  SelectionInfo info;
  info.selected_count = 3;
  info.file_groups = {{"jpg", 2}, {"mp4", 1}};
  EXPECT_EQ(serialize_selection_info(info),
            R"({"selectedCount":3,"statuses":[],"fileGroups":{"jpg":2,"mp4":1}})");
  EXPECT_EQ(serialize_reasoning_options({{}, std::nullopt, false}),
            R"({"options":[],"default":null,"known":false})");
  EXPECT_EQ(serialize_reasoning_options({{"low", "high"}, "low", true}),
            R"({"options":["low","high"],"default":"low","known":true})");
  EXPECT_EQ(serialize_status_update_result({2, {"a.jpg: failed"}}),
            R"({"updatedCount":2,"errors":["a.jpg: failed"]})");
}

// Folder entries, assets and status counts are written by the catalog's records.
TEST(CommandResults, CatalogRecordsInsideResults) {
  FolderContents contents;
  contents.subfolders.push_back({"b", "/a/b", true});
  models::Asset asset;
  asset.id = "x";
  asset.asset_type = models::AssetType::Video;
  contents.assets.push_back(asset);
  std::string text = serialize_folder_contents(contents);
  // The asset's expected text comes from the codec itself, so this checks only how it is embedded;
  // the search below pins one asset key literally.
  EXPECT_EQ(text, R"({"subfolders":[{"name":"b","fullPath":"/a/b","hasSubfolders":true}],"assets":[)" +
                      json::to_json(asset) + "]}");
  EXPECT_NE(text.find(R"("assetType":"video")"), std::string::npos);

  SelectionInfo info;
  info.selected_count = 1;
  info.statuses.push_back({"upload", "adobe", 1, std::nullopt, {{"me", 1}}});
  EXPECT_EQ(serialize_selection_info(info),
            R"({"selectedCount":1,"statuses":[{"markerName":"upload","subject":"adobe","count":1,)"
            R"("newestAt":null,"accountLabels":[{"accountLabel":"me","count":1}]}],"fileGroups":{}})");
}

}  // namespace
}  // namespace quillet
