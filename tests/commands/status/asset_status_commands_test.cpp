// The status commands as the front end calls them.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "commands/command_test_support.h"
#include "db/repository/ims_props/asset_markers.h"
#include "sidecars/quillet_sidecar/sidecar_test_support.h"

namespace quillet::sidecars::quillet_sidecar::testing {
namespace {

namespace fs = std::filesystem;

// Sends status requests through call and compares many replies as whole text, so field order and
// null fields count as well. Assets come from add_file; the markers are then changed by command
// or, in the recovery test, directly through the repository. Refused changes are followed by a
// read, to show that the catalog or the sidecar file a.quillet was left alone.
class AssetStatusCommandsTest : public quillet::testing::CommandFixture<SidecarFixture> {};

TEST_F(AssetStatusCommandsTest, FreshCatalogDefinitionsInTheirOrder) {
  json::Value list = ok_value(call("get_status_definitions"));
  std::string names;
  for (const json::Value& d : list.as_array()) names += d.find("name")->as_string() + ",";
  EXPECT_EQ(names, "not-uploaded,accept,reject,submit,upload,upload-await,aiGenerated,editorial,release,");
}

TEST_F(AssetStatusCommandsTest, SetRefusesComputedStatusesAndMissingStocks) {
  add_file(kIdA, "a.jpg");
  // An unfinished JSON text: the outer object and request are still open, so what is appended must
  // bring the remaining fields and close both.
  const std::string ids = std::string(R"({"request":{"assetIds":[")") + kIdA + "\"],";
  EXPECT_EQ(error_of(call("set_asset_status", ids + R"("markerName":"release","subjects":["S"]}})")),
            "quillet:statusComputed");
  // upload needs a subject: leaving the list out and, below, sending a single blank both count as
  // none.
  EXPECT_EQ(error_of(call("set_asset_status", ids + R"("markerName":"upload"}})")), "quillet:statusNeedsDestination");
  EXPECT_EQ(error_of(call("remove_asset_status", ids + R"("markerName":"upload","subject":" "}})")),
            "quillet:statusNeedsDestination");
  // The request as an array of its first six values.
  EXPECT_EQ(*call("set_asset_status",
                  std::string(R"({"request":[[")") + kIdA + R"("],"accept",null,["Shutterstock"],null,"2024-01-01T00:00:00Z"]})"),
            R"({"updatedCount":1,"errors":[]})");
  // The subject comes back in lower case as the key, and one marker in total shows that the
  // refused calls above stored nothing.
  EXPECT_EQ(*call("get_status_summaries", std::string(R"({"assetIds":[")") + kIdA + "\"]}"),
            std::string(R"([{"assetId":")") + kIdA +
                R"(","currentBySubject":{"shutterstock":"accept"},"markersBySubject":{"shutterstock":["accept"]},)"
                R"("eventsBySubject":{"shutterstock":[{"markerName":"accept","at":"2024-01-01T00:00:00Z","accountLabel":null}]},)"
                R"("generalMarkers":[],"computed":[],"markerCount":1,"hasExternalConflict":false}])");
  EXPECT_EQ(*call("get_status_summaries", R"({"assetIds":[]})"), "[]");
}

TEST_F(AssetStatusCommandsTest, MarkerChangesWaitForAPendingRecovery) {
  add_file(kIdA, "a.jpg");
  // Stored through the repository, so remove_asset_status has something it could take away.
  ok(db::replace_asset_markers(pool(), {db::AssetMarkerUpdate{kIdA, {{"mine", std::nullopt, std::nullopt, {}, {}}}}}));
  fs::create_directories(services().profile().compound_recovery_dir() / "t");
  // A lone bracket is not valid JSON, so this journal can't be read and the recovery stays
  // pending.
  test::write_text(services().profile().compound_recovery_dir() / "t" / "journal.json", "[");
  const std::string request = std::string(R"({"request":{"assetIds":[")") + kIdA + R"("],"markerName":"mine"}})";
  for (const char* command : {"set_asset_status", "remove_asset_status"})
    EXPECT_EQ(error_of(call(command, request)).rfind("Filesystem mutation is blocked by ", 0), 0u) << command;
  EXPECT_EQ(ok(db::list_asset_ims_markers(pool(), kIdA)).size(), 1u);
  EXPECT_FALSE(fs::exists(media_ / "a.quillet"));
}

TEST_F(AssetStatusCommandsTest, ViewsAndDefinitionEdits) {
  add_file(kIdA, "a.jpg");
  EXPECT_EQ(*call("get_asset_status", std::string(R"({"assetId":")") + kIdA + "\"}"),
            std::string(R"({"assetId":")") + kIdA +
                R"(","destinations":[],"general":[],"computed":[],"hasExternalConflict":false})");
  // One unknown id is an error in the single form, while the list form below leaves it out of the
  // reply.
  EXPECT_EQ(error_of(call("get_asset_status", R"({"assetId":"none"})")), "quillet:assetNotFound");
  EXPECT_EQ(*call("get_asset_statuses", R"({"assetIds":["none"]})"), "[]");

  // The condition holds for a file whose name is not empty, so this definition applies to a.jpg as
  // soon as it is saved.
  const std::string definition =
      R"({"name":"mine","title":"Mine","markerGroup":null,"subjectType":null,"icon":"fa-star","color":"#123456",)"
      R"("isSystem":false,"isComputed":false,"autoBinding":true,"condition":"{len(meta.fileName) > 0}",)"
      R"("subjectExpr":null,"displayText":null,"hidden":false,"position":7})";
  EXPECT_EQ(*call("save_status_definition", R"({"definition":)" + definition + "}"), definition);
  // Saving the definition alone wrote the sidecar; no command in between changed the asset.
  EXPECT_TRUE(fs::exists(media_ / "a.quillet"));
  EXPECT_EQ(ok_value(call("get_asset_statuses", std::string(R"({"assetIds":[")") + kIdA + "\"]}"))
                .as_array()[0].find("computed")->as_array().size(),
            1u);
  EXPECT_EQ(*call("delete_status_definition", R"({"name":"mine"})"), "null");
  EXPECT_EQ(error_of(call("delete_status_definition", R"({"name":"upload"})")), "quillet:statusSystemDelete");
}

}  // namespace
}  // namespace quillet::sidecars::quillet_sidecar::testing
