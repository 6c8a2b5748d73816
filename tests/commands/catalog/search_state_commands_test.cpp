// Readiness of a batch of assets for one stock, as the front end asks for it.

#include <gtest/gtest.h>

#include <string>

#include "commands/command_test_support.h"
#include "db/repository/metadata/committed.h"
#include "db/repository/metadata/drafts.h"
#include "db/repository/metadata/metadata_test_support.h"

namespace quillet::db {
namespace {

using namespace quillet::db::testing;

// Asks for the readiness of assets under one stock's rules and compares the states and violations
// returned. Set-up stores two assets: t has a committed title and nothing else, e has no metadata
// at all. The rules and the keyword limit come from the stock's row in stock_definitions, with
// default rules where that row sets none. The includeDrafts flag decides whether a stored draft is
// judged in place of the committed metadata.
class SearchStateCommandsTest : public quillet::testing::CommandFixture<MetadataFixture> {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    add_asset("t");
    add_asset("e");
    ASSERT_TRUE(write_committed_metadata(db_, meta("t", "Title only"), revision_).ok());
  }
  // The ids go in as a ready JSON array, the stock as plain text that is quoted here.
  shell::Reply states(const std::string& ids, const std::string& stock, bool drafts = false) {
    return call("get_metadata_search_states", R"({"assetIds":)" + ids + R"(,"stockName":")" + stock +
                                                  R"(","includeDrafts":)" + (drafts ? "true" : "false") + "}");
  }
  CommittedKeywordsRevision revision_;
};

TEST_F(SearchStateCommandsTest, DefaultRulesForAStockWithoutRulesOrLimits) {
  // "Title only" counts ten characters, space included. With a title present, t is an "error" for
  // what it lacks; e breaks rules too, but is "empty" because nothing is filled in.
  EXPECT_EQ(*states(R"(["t","e"])", "shutterstock"),
            R"([{"assetId":"t","keywordsAuto":true,"keywordCount":0,"titleChars":10,"descriptionChars":0,)"
            R"("readiness":"error","violations":["len(meta.description) > 0","len(meta.keywords) > 0"]},)"
            R"({"assetId":"e","keywordsAuto":true,"keywordCount":0,"titleChars":0,"descriptionChars":0,)"
            R"("readiness":"empty","violations":["len(meta.title) > 0","len(meta.description) > 0",)"
            R"("len(meta.keywords) > 0"]}])");
}

TEST_F(SearchStateCommandsTest, RefusalsBeforeAnyRead) {
  EXPECT_EQ(error_of(states(R"(["t"])", "no-such-stock")), "metadata_search_unknown_stock");
  // Stock names are matched with regard to case.
  EXPECT_EQ(error_of(states(R"(["t"])", "Shutterstock")), "metadata_search_unknown_stock");
  // The comma precedes each item but the first: ids(2) gives ["id0","id1"].
  auto ids = [](int n) {
    std::string list = "[";
    for (int i = 0; i < n; ++i) list += (i ? ",\"id" : "\"id") + std::to_string(i) + "\"";
    return list + "]";
  };
  EXPECT_EQ(error_of(states(ids(401), "shutterstock")), "metadata_search_batch_too_large");
  // The limit of 400 is inclusive. None of these ids was added as an asset, yet each still gets an
  // entry.
  EXPECT_EQ(ok_value(states(ids(400), "shutterstock")).as_array().size(), 400u);
}

TEST_F(SearchStateCommandsTest, StockLimitsAndDraftsDecide) {
  exec_ok(db_, "UPDATE stock_definitions SET max_number_keywords=2, "
               "metadata_check_rule_set_raw='{len(meta.title) <= 5}' WHERE name='adobestock'");
  ok(store_metadata_draft(pool(), meta("t", "Tiny", "Text", {"a", "b", "c"})));
  auto violations = [&](bool drafts) {
    json::Value v = ok_value(states(R"(["t"])", "adobestock", drafts));
    std::string out = v.as_array()[0].find("readiness")->as_string() + ":";
    for (const auto& x : v.as_array()[0].find("violations")->as_array()) out += " [" + x.as_string() + "]";
    return out;
  };
  // The committed title has ten characters, over the five allowed. The missing description and
  // keywords raise nothing, because the stored rule set replaces the defaults.
  EXPECT_EQ(violations(false), "error: [len(meta.title) <= 5]");
  // The draft's title has four characters and passes, but its three keywords exceed the column's
  // limit of two, which is reported in the form of a rule.
  EXPECT_EQ(violations(true), "error: [len(meta.keywords) <= 2]");
}

}  // namespace
}  // namespace quillet::db
