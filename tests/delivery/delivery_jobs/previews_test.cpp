/*
 * Tests how assets are sorted for a delivery preview into a count of ready ones, exclusions with
 * reasons, warnings and at most one blocking error. The fixture reads the stock definitions and
 * builds their alias map, and partition() hands both over together with a context, or an error in
 * its place, and the loaded assets. Contexts are put together by hand, so SetUp places no
 * connector and no account. The last test covers the loading of assets on its own, since the order
 * of exclusions and warnings rests on it.
 */
#include "delivery/delivery_jobs/previews.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "db/repository/assets/logical_assets.h"
#include "db/repository/definitions.h"
#include "db/repository/ims_props/asset_markers.h"
#include "db/repository/repository_test_support.h"

namespace quillet::delivery::delivery_jobs {
namespace {

using db::testing::ok;

// Reduces assets to their ids, so a comparison covers order and repeats and a failure prints
// something readable.
std::vector<std::string> preview_asset_ids(const std::vector<models::Asset>& assets) {
  std::vector<std::string> ids;
  for (const models::Asset& asset : assets) ids.push_back(asset.id);
  return ids;
}

// Vecteezy assets: "fresh" (a large photo nothing has happened to), "fresh2" (the
// same), "uploaded" (an upload marker), "rejected" (a reject marker), "text" (a file
// the agency does not take).
class PreviewPartitionTest : public db::testing::RepositoryFixture {
 protected:
  void SetUp() override {
    RepositoryFixture::SetUp();
    for (const char* id : {"fresh", "fresh2", "uploaded", "rejected"}) {
      add_asset(id, {"/r/" + std::string(id) + ".jpg"});
      // At 5000 by 4000 pixels (20 megapixels) and 8 MB these photos pass the agency's policy, so
      // markers and the file route alone decide what happens to them.
      db::testing::exec_ok(db_, "UPDATE assets SET width=5000, height=4000, file_size=8000000 WHERE id='" +
                                    std::string(id) + "'");
    }
    add_asset("text", {"/r/notes.txt"});
    ok(db::record_asset_marker(pool(), "uploaded", "upload", {models::MarkerEntry{"vecteezy", {}, {}}},
                               std::nullopt));
    ok(db::record_asset_marker(pool(), "rejected", "reject", {models::MarkerEntry{"vecteezy", {}, {}}},
                               std::nullopt));
    definitions_ = ok(db::get_stock_definitions(pool()));
    // The alias map is built from the definitions, so they have to be loaded first.
    aliases_ = models::build_stock_alias_map(definitions_);
  }
  // For ids that are in the catalog; a test that expects loading to fail calls
  // load_assets_for_jobs itself.
  std::vector<models::Asset> assets(const std::vector<std::string>& ids) {
    return ok(load_assets_for_jobs(services(), ids));
  }
  // An upload context; without a route the files travel through the connector.
  static DestinationContext upload_context(FileRoute route, std::optional<std::string> profile = {},
                                           const std::string& destination = "vecteezy",
                                           const std::string& connector = "vz") {
    DestinationContext c;
    c.destination_id = destination;
    c.connector.id = connector;
    // The first member of the plan follows the route, so the two cannot contradict each other in a
    // test.
    c.plan = {route == FileRoute::host_transfer, UploadMode::always, route};
    c.transfer_profile_id = std::move(profile);
    return c;
  }
  // Takes a Result so that a test can pass an error where the context would be. The account and
  // the operation are the same for every call.
  models::DestinationPreviewGroup partition(const Result<DestinationContext>& context,
                                            const std::vector<std::string>& ids) {
    return partition_destination_assets(services(), StockDefinitionsView{definitions_, aliases_}, "acc", "upload",
                                        context, assets(ids));
  }

  // Kept in the fixture so that a test can change a definition in the database and load the list
  // again before it calls partition().
  std::vector<models::StockDefinition> definitions_;
  models::StockAliasMap aliases_;
};

// With nothing ready, the blocking error follows a ranking of the skip reasons: submitted, then
// uploaded, then transfer not configured, then policy. A reject marker counts as submitted.
TEST_F(PreviewPartitionTest, NoReadyAssetBlocksWithTheStrongestSkipReason) {
  const DestinationContext by_connector = upload_context(FileRoute::connector);
  const DestinationContext by_host_without_profile = upload_context(FileRoute::host_transfer);
  // The context is held by reference, so the two contexts above have to outlive the rows.
  struct Row {
    const char* name;
    const DestinationContext& context;
    std::vector<std::string> assets;
    std::uint64_t eligible;
    std::vector<std::string> reasons;  // of the exclusions, in order
    std::optional<std::string> blocking;
  };
  // In the first three rows the stronger reason belongs to the second asset, so simply taking the
  // first exclusion's reason would fail. The exclusions themselves stay in asset order, whatever
  // their rank.
  const std::vector<Row> rows{
      {"submitted outranks the policy", by_connector, {"text", "rejected"}, 0,
       {"skipped_stock_policy", "skipped_submitted"}, "quillet:destinationAlreadySubmitted"},
      {"uploaded outranks a missing transfer", by_host_without_profile, {"fresh", "uploaded"}, 0,
       {"skipped_transfer_not_configured", "skipped_uploaded"}, "quillet:destinationAlreadyUploaded"},
      {"a missing transfer outranks the policy", by_host_without_profile, {"text", "fresh"}, 0,
       {"skipped_stock_policy", "skipped_transfer_not_configured"}, "quillet:destinationTransferNotConfigured"},
      {"the policy alone", by_connector, {"text"}, 0, {"skipped_stock_policy"},
       "quillet:destinationStockPolicyBlocked"},
      {"one ready asset keeps every exclusion and blocks nothing", by_connector,
       {"rejected", "fresh", "uploaded", "text"}, 1,
       {"skipped_submitted", "skipped_uploaded", "skipped_stock_policy"}, std::nullopt},
      {"no assets, no error", by_connector, {}, 0, {}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const models::DestinationPreviewGroup group = partition(row.context, row.assets);
    // The account id comes from the argument, the connector and destination ids from the context.
    EXPECT_EQ(group.account_id, "acc");
    EXPECT_EQ(group.connector_id, "vz");
    EXPECT_EQ(group.destination_id, "vecteezy");
    EXPECT_EQ(group.eligible_count, row.eligible);
    std::vector<std::string> reasons;
    for (const models::DestinationPreviewExclusion& e : group.excluded) reasons.push_back(e.reason);
    EXPECT_EQ(reasons, row.reasons);
    EXPECT_EQ(group.blocking_error, row.blocking);
  }

  // Exclusions name the asset and its file; only a policy skip carries details.
  const models::DestinationPreviewGroup group = partition(by_connector, {"text", "rejected"});
  // An assertion that ends the test here, because the lines below index into the list.
  ASSERT_EQ(group.excluded.size(), 2u);
  EXPECT_EQ(group.excluded[0], (models::DestinationPreviewExclusion{"text", "notes.txt", "skipped_stock_policy",
                                                                     {"stock_policy_extension"}}));
  EXPECT_EQ(group.excluded[1], (models::DestinationPreviewExclusion{"rejected", "rejected.jpg", "skipped_submitted",
                                                                     {}}));
}

TEST_F(PreviewPartitionTest, AnErrorInPlaceOfTheContextJudgesNoAsset) {
  const models::DestinationPreviewGroup group =
      partition(Error{"quillet:destinationAccountNotFound"}, {"fresh", "text"});
  // "text" would have been a policy skip, yet the exclusions are empty. The account id is still
  // filled in because it does not come from the context; the connector and destination ids do, and
  // stay empty.
  EXPECT_EQ(group, (models::DestinationPreviewGroup{"acc", "", "", 0, {}, {}, "quillet:destinationAccountNotFound"}));
}

// A context without a profile makes "fresh" a skip, as in the rows above, but one that names a
// profile that does not exist makes it an error. "text" stops at the policy and "uploaded" at its
// marker, so both are listed before "fresh" raises the error; "fresh2" adds nothing to the group.
TEST_F(PreviewPartitionTest, AnEvaluationErrorEndsTheGroupKeepingWhatWasGathered) {
  // The unknown profile is only asked about for a file that passes the policy.
  const models::DestinationPreviewGroup group =
      partition(upload_context(FileRoute::host_transfer, "gone"), {"text", "uploaded", "fresh", "fresh2"});
  EXPECT_EQ(group.connector_id, "vz");
  EXPECT_EQ(group.eligible_count, 0u);
  ASSERT_EQ(group.excluded.size(), 2u);
  EXPECT_EQ(group.excluded[0].asset_id, "text");
  EXPECT_EQ(group.excluded[1].asset_id, "uploaded");
  // The error itself, not the skip reasons gathered before it.
  EXPECT_EQ(group.blocking_error, "quillet:automationHostTransferInvalid");
}

TEST_F(PreviewPartitionTest, WarningsOfReadyAndSkippedAssetsInAssetOrder) {
  // The override leaves "jpg" as the allowed extension for Getty photos, so "fresh" passes the
  // policy and "text" does not.
  db::testing::exec_ok(db_, R"(UPDATE stock_definitions SET stock_policy_overrides_json=)"
                            R"('{"file":{"photo":{"allowedExtensions":["jpg"]}}}' WHERE name='getty')");
  // The definitions were read in SetUp, before the override, so they are loaded again. The alias
  // map can stay, since the update changes no name.
  definitions_ = ok(db::get_stock_definitions(pool()));
  ok(db::record_asset_marker(pool(), "fresh2", "submit", {models::MarkerEntry{"getty", {}, {}}}, std::nullopt));
  // Getty keywords nobody went through are a warning on every asset that gets as far
  // as the policy, blocked or not; a submitted asset never gets there.
  const DestinationContext getty = upload_context(FileRoute::connector, {}, "getty", "getty-esp");
  // "fresh" is ready and warned about, "fresh2" is skipped for its submit marker without a
  // warning, and "text" is both skipped and warned about. That makes one ready asset, two
  // exclusions and two warnings.
  const models::DestinationPreviewGroup group = partition(getty, {"fresh", "fresh2", "text"});
  EXPECT_EQ(group.eligible_count, 1u);
  ASSERT_EQ(group.excluded.size(), 2u);
  EXPECT_EQ(group.excluded[1].reason, "skipped_stock_policy");
  const std::string code(kGettyKeywordsNotRefined);
  EXPECT_EQ(group.warnings, (std::vector<models::DestinationPreviewWarning>{{"fresh", "fresh.jpg", code},
                                                                            {"text", "notes.txt", code}}));
}

TEST_F(PreviewPartitionTest, AssetsForJobsComeInTheOrderAsked) {
  EXPECT_EQ(preview_asset_ids(assets({"text", "fresh", "rejected"})),
            (std::vector<std::string>{"text", "fresh", "rejected"}));
  // A preview may name an asset twice and then judges it twice.
  EXPECT_EQ(preview_asset_ids(assets({"fresh", "text", "fresh"})),
            (std::vector<std::string>{"fresh", "text", "fresh"}));
  // An empty request is a success with an empty list, not an error.
  EXPECT_TRUE(ok(load_assets_for_jobs(services(), {})).empty());
  // One unknown id fails the whole load, even next to the known "fresh". Ids are matched exactly:
  // " fresh" with its leading space is not trimmed and so is not found.
  for (const std::vector<std::string>& ids : {std::vector<std::string>{"fresh", "nope"},
                                              std::vector<std::string>{" fresh"}}) {
    Result<std::vector<models::Asset>> loaded = load_assets_for_jobs(services(), ids);
    EXPECT_EQ(loaded.ok() ? "(ok)" : loaded.error(), "quillet:assetNotInCatalog") << ids.back();
  }
}

}  // namespace
}  // namespace quillet::delivery::delivery_jobs
