// Coverage of a selection per stock agency over a real catalog: markers by alias,
// common flags, per-stock metadata sets and the agencies' effective policies.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/repository/common_metadata.h"
#include "db/repository/metadata_sets/drafts.h"
#include "db/repository/repository_test_support.h"
#include "lib/json/codec.h"
#include "lib/json/write.h"
#include "models/catalog/metadata_set_draft.h"
#include "catalog/stock_coverage/stock_coverage.h"

namespace quillet::catalog::stock_coverage {
namespace {

using db::testing::exec_ok;
using db::testing::ok;

std::string slot(bool auto_, bool value) {
  return std::string(R"({"auto":)") + (auto_ ? "true" : "false") + R"(,"value":)" + (value ? "true" : "false") + "}";
}

class StockCoverageTest : public db::testing::RepositoryFixture {
 protected:
  void SetUp() override {
    RepositoryFixture::SetUp();
    exec_ok(db_, "DELETE FROM stock_definitions");
    // Ordered by title: alpha, beta. Alpha refuses illustrations; beta only warns on AI material.
    exec_ok(db_,
            "INSERT INTO stock_definitions(name, title, current_subject, aliases_json, hidden, "
            "stock_policy_overrides_json) VALUES "
            "('alpha','A','alpha-now','[\"Alpha Stock\"]',0,'{\"content\":{\"illustration\":false}}'),"
            "('beta','B','',  '[]',0,'{\"ai\":{\"providerPolicy\":\"not_allowed\",\"enforcement\":\"warn\"}}'),"
            "('gamma','C','','[]',1,'{}')");
  }
  void add(const std::string& id, const std::string& name, int type) {
    add_asset(id, {.path = "/r/" + name, .type = type});
  }
  void marker(const std::string& id, int position, const std::string& name, const std::string& subject) {
    exec_ok(db_, "INSERT INTO asset_ims_markers(asset_id, position, marker_name, subject, raw_json) VALUES('" + id +
                     "'," + std::to_string(position) + ",'" + name + "','" + subject + "','{}')");
  }
};

TEST_F(StockCoverageTest, CountsUploadedMissingAndIneligiblePerStock) {
  add("img1", "i1.jpg", 1);  // illustration: refused by alpha
  add("img2", "i2.jpg", 1);  // illustration, but alpha's metadata set makes it a photo there
  add("img3", "i3.jpg", 1);  // illustration rejected by alpha once: uploaded all the same
  add("vid", "v.mp4", 2);    // AI material, submitted to alpha under an alias
  add("vec", "e.eps", 3);    // AI people by draft; only an unknown agency and a blank subject
  exec_ok(db_, "INSERT INTO asset_common_metadata(asset_id, as_illustration) VALUES "
               "('img1',1),('img2',1),('img3',1)");
  exec_ok(db_, "INSERT INTO asset_common_metadata(asset_id, ai_generated) VALUES ('vid',1)");
  ok(db::store_common_metadata_draft(pool(), {"vec", {}, {}, {}, {}, true, {}, {}, {}, {}, {}, {}}));
  const std::string set_json =
      R"({"assetId":"img2","metadataSet":"alpha","title":{"auto":true,"value":""},)"
      R"("description":{"auto":true,"value":""},"keywords":{"auto":true,"value":[]},"country":{"auto":true},)"
      R"("categories":{"auto":true,"value":[]},"mature":)" + slot(true, false) + R"(,"editorial":)" +
      slot(true, false) + R"(,"aiGenerated":)" + slot(true, false) + R"(,"render3d":)" + slot(true, false) +
      R"(,"asIllustration":)" + slot(false, false) +
      R"(,"dateTaken":{"auto":true},"extra":{"fictionalModels":false,"looped":false,"licenseWEl":false,)"
      R"("licensePEl":false,"licenseSREl":false}})";
  EXPECT_TRUE(ok(db::store_metadata_set_draft(pool(), *json::from_text<models::MetadataSetDraft>(set_json))));
  marker("vid", 0, "submit", "  ALPHA stock ");
  marker("img3", 0, "reject", "alpha-now");
  marker("vec", 0, "upload", "Nowhere");
  marker("vec", 1, "upload", "  ");
  marker("img1", 0, "Upload", "alpha");  // names are compared exactly
  marker("img2", 0, "sold", "beta");

  const StockCoverage coverage = ok(compute_stock_coverage(pool(), std::nullopt, {"/r"}));
  EXPECT_EQ(json::to_json(coverage),
            R"({"total":5,"types":{"image":3,"video":1,"vector":1,"unknown":0},"stocks":[)"
            R"({"stock":"alpha","uploaded":2,"uploadedTypes":{"image":1,"video":1,"vector":0,"unknown":0},)"
            R"("missing":2,"missingTypes":{"image":1,"video":0,"vector":1,"unknown":0},)"
            R"("ineligible":1,"ineligibleTypes":{"image":1,"video":0,"vector":0,"unknown":0}},)"
            R"({"stock":"beta","uploaded":0,"uploadedTypes":{"image":0,"video":0,"vector":0,"unknown":0},)"
            R"("missing":5,"missingTypes":{"image":3,"video":1,"vector":1,"unknown":0},)"
            R"("ineligible":0,"ineligibleTypes":{"image":0,"video":0,"vector":0,"unknown":0}}]})");

  // Given ids: unknown ones drop out, an empty list is an empty selection.
  const StockCoverage picked = ok(compute_stock_coverage(pool(), std::vector<std::string>{"img1", "nobody"}, {}));
  EXPECT_EQ(picked.total, 1u);
  ASSERT_EQ(picked.stocks.size(), 2u);
  EXPECT_EQ(picked.stocks[0].ineligible, 1u);
  const StockCoverage none = ok(compute_stock_coverage(pool(), std::vector<std::string>{}, {"/r"}));
  EXPECT_EQ(none.total, 0u);
  ASSERT_EQ(none.stocks.size(), 2u);
  StockCoverageEntry empty_beta;
  empty_beta.stock = "beta";
  EXPECT_EQ(none.stocks[1], empty_beta);
}

}  // namespace
}  // namespace quillet::catalog::stock_coverage
