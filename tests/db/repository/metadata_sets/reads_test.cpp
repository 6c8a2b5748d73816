/*
 * Tests how a metadata set is put together when read. The committed view combines the stored set,
 * the asset's committed text and common metadata, and stock defaults that depend on the set name
 * and asset type. The effective view also takes in the asset's pending drafts, and a readable
 * draft of the set itself replaces the stored set. A slot pairs an auto flag with a value: true
 * means the value follows the asset, false means the set has its own. The same rules are checked
 * for one asset, for many assets and for many sets by name.
 */
#include "db/repository/metadata_sets/reads.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db/repository/common_metadata.h"
#include "db/repository/metadata/committed.h"
#include "db/repository/metadata/drafts.h"
#include "db/repository/metadata/metadata_test_support.h"
#include "lib/json/codec.h"

namespace quillet::db {
namespace {

using namespace quillet::db::testing;
using models::MetadataSetDraft;

class MetadataSetReadsTest : public MetadataFixture {
 protected:
  // "a" has committed text and common metadata for auto slots to follow. "v" is a video with
  // neither, used for the defaults that depend on type.
  void SetUp() override {
    RepositoryFixture::SetUp();
    add_asset("a");  // an image
    add_asset("v", {.path = "/r/v.mp4", .type = 2});
    ASSERT_TRUE(write_committed_metadata(db_, meta("a", "Committed", "D", {"k"}), revision_).ok());
    models::CommonMetadata c;
    c.country = "NO";
    c.mature = true;
    ASSERT_TRUE(upsert_common_metadata_row(db_, "a", c).ok());
  }
  // Only the title is explicit. The other slots are set to auto so that a read has to fill them
  // from the asset.
  static MetadataSetDraft explicit_title(std::string id, std::string set, std::string title) {
    MetadataSetDraft d;
    d.asset_id = std::move(id);
    d.metadata_set = std::move(set);
    d.title = {false, std::move(title)};
    d.description.auto_ = d.keywords.auto_ = d.country.auto_ = d.categories.auto_ = true;
    d.mature.auto_ = d.editorial.auto_ = d.ai_generated.auto_ = d.render3d.auto_ = true;
    d.as_illustration.auto_ = d.date_taken.auto_ = true;
    return d;
  }
  CommittedKeywordsRevision revision_;
};

TEST_F(MetadataSetReadsTest, NothingStoredFollowsTheAssetWithStockDefaults) {
  // With no stored set each checked slot is auto and shows the asset's value. The stock price for
  // this set is 300 for the image and 1000 for the video.
  MetadataSetDraft e = ok(load_effective_metadata_set(pool(), "a", "dreamstime"));
  EXPECT_EQ(e.asset_id, "a");
  EXPECT_EQ(e.title, (models::TextFieldSlot{true, "Committed"}));
  EXPECT_EQ(e.keywords, (models::ListFieldSlot{true, {"k"}}));
  EXPECT_EQ(e.country, (models::OptionalTextFieldSlot{true, "NO"}));
  EXPECT_EQ(e.mature, (models::FlagFieldSlot{true, true}));
  EXPECT_TRUE(e.extra.license_w_el && e.extra.license_p_el && e.extra.license_sr_el);
  EXPECT_EQ(e.extra.license_sr_el_price, 300);
  EXPECT_EQ(ok(load_effective_metadata_set(pool(), "v", "dreamstime")).extra.license_sr_el_price, 1000);
  EXPECT_EQ(ok(load_effective_metadata_set(pool(), "v", "pond5")).extra.price, 50);
  // Not in the catalog: type unknown, no defaults.
  MetadataSetDraft ghost = ok(load_effective_metadata_set(pool(), "ghost", "dreamstime"));
  EXPECT_EQ(ghost.extra.license_sr_el_price, std::nullopt);
  EXPECT_EQ(ghost.title, (models::TextFieldSlot{true, ""}));
  EXPECT_EQ(ok(load_committed_metadata_set(pool(), "ghost", "pond5")).extra.price, std::nullopt);
}

TEST_F(MetadataSetReadsTest, StoredDocumentsThatAreNotObjectsCountAsNone) {
  // The first text is valid JSON but not an object, the second does not parse. Both leave the
  // title following the asset, as if no set were stored.
  stored_set("a", "x", "[]");
  stored_set("a", "y", "not json");
  for (const char* set : {"x", "y"}) {
    MetadataSetDraft e = ok(load_effective_metadata_set(pool(), "a", set));
    EXPECT_EQ(e.title, (models::TextFieldSlot{true, "Committed"})) << set;
  }
  // The raw read returns the text as it stands, without judging it, and gives nullopt only when
  // there is no row.
  EXPECT_EQ(ok(load_stored_metadata_set(pool(), "a", "x")), "[]");
  EXPECT_EQ(ok(load_stored_metadata_set(pool(), "a", "z")), std::nullopt);
}

TEST_F(MetadataSetReadsTest, EffectiveUsesTheAssetsDraftsCommittedDoesNot) {
  stored_set("a", "s", R"({"description":"Own","quilletOverrides":["description"]})");
  ok(store_metadata_draft(pool(), meta("a", "Draft title", "D", {"k"})));
  // Only the country is set in this draft. It stands in for the committed common metadata as a
  // whole, so the committed mature flag does not show through.
  models::CommonMetadataDraft cd;
  cd.asset_id = "a";
  cd.country = "SE";
  ok(store_common_metadata_draft(pool(), cd));

  MetadataSetDraft committed = ok(load_committed_metadata_set(pool(), "a", "s"));
  EXPECT_EQ(committed.title, (models::TextFieldSlot{true, "Committed"}));
  EXPECT_EQ(committed.description, (models::TextFieldSlot{false, "Own"}));
  EXPECT_EQ(committed.country, (models::OptionalTextFieldSlot{true, "NO"}));
  // Auto slots now follow the drafts, giving "Draft title" and "SE". The description stays "Own"
  // because it is explicit in the set.
  MetadataSetDraft effective = ok(load_effective_metadata_set(pool(), "a", "s"));
  EXPECT_EQ(effective.title, (models::TextFieldSlot{true, "Draft title"}));
  EXPECT_EQ(effective.description, (models::TextFieldSlot{false, "Own"}));
  EXPECT_EQ(effective.country, (models::OptionalTextFieldSlot{true, "SE"}));
  EXPECT_EQ(effective.mature, (models::FlagFieldSlot{true, false}));  // the draft's unknown flag
}

TEST_F(MetadataSetReadsTest, ADraftWinsWholeAndGetsNoStockDefaults) {
  MetadataSetDraft d = explicit_title("other-asset", "other-set", "Mine");
  set_draft_row("a", "dreamstime", json::to_json(d));
  MetadataSetDraft e = ok(load_effective_metadata_set(pool(), "a", "dreamstime"));
  EXPECT_EQ(e.asset_id, "a");  // the row's ids, whatever the text held
  EXPECT_EQ(e.metadata_set, "dreamstime");
  EXPECT_EQ(e.title, (models::TextFieldSlot{false, "Mine"}));
  // An auto slot in a draft is still filled from the asset when read, so the keywords come from
  // the committed text.
  EXPECT_EQ(e.keywords, (models::ListFieldSlot{true, {"k"}}));
  // A draft is taken as it is, so a missing price stays missing. The committed read of the same
  // set still adds 300.
  EXPECT_EQ(e.extra.license_sr_el_price, std::nullopt);
  EXPECT_EQ(ok(load_committed_metadata_set(pool(), "a", "dreamstime")).extra.license_sr_el_price, 300);

  auto row = ok(load_metadata_set_draft(pool(), "a", "dreamstime"));
  // There are two levels to check: the outer optional says whether a row exists, the inner draft
  // whether its text could be read. Both must hold before the pointer below is used.
  ASSERT_TRUE(row && row->draft);
  EXPECT_EQ(row->draft->asset_id, "a");
  EXPECT_EQ(ok(load_metadata_set_draft(pool(), "a", "none")), std::nullopt);
}

TEST_F(MetadataSetReadsTest, AnUnreadableDraftLeavesTheCommittedSetStanding) {
  stored_set("a", "s", R"({"title":"Set title"})");
  // Valid JSON, but not a readable draft. The row is then returned with an error text and no
  // draft, which differs from having no row at all.
  set_draft_row("a", "s", R"({"assetId":"a"})");
  auto row = ok(load_metadata_set_draft(pool(), "a", "s"));
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->draft);
  EXPECT_FALSE(row->error.empty());

  ::testing::internal::CaptureStderr();
  // Both loads run while stderr is captured, because an unreadable draft is reported there and
  // does not fail the read.
  MetadataSetDraft e = ok(load_effective_metadata_set(pool(), "a", "s"));
  std::vector<MetadataSetDraft> many = ok(load_effective_metadata_sets(pool(), {"a"}, "s", true));
  const std::string reported = ::testing::internal::GetCapturedStderr();
  // The stored set has no override list, so the title it holds counts as explicit.
  EXPECT_EQ(e.title, (models::TextFieldSlot{false, "Set title"}));
  ASSERT_EQ(many.size(), 1u);
  EXPECT_EQ(many[0], e);
  EXPECT_NE(reported.find("asset a in set \"s\""), std::string::npos) << reported;

  ::testing::internal::CaptureStderr();
  // Loading by name falls back to the stored set in the same way. Its stderr output is captured
  // only to keep it out of the test log.
  MetadataSetsByName by_name = ok(load_sets_by_names(pool(), {"s"}, {}, {}));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(by_name.at("s").at("a").title, (models::TextFieldSlot{false, "Set title"}));
}

TEST_F(MetadataSetReadsTest, ManyAssetsInOrderWithDraftsOrCommittedOnly) {
  // Doubled braces are literal in fmt, so i = 7 stores {"title":"t7"}.
  std::vector<std::string> ids = add_assets(
      401, "m", [&](const std::string& id, int i) { stored_set(id, "s", fmt::format(R"({{"title":"t{}"}})", i)); });
  set_draft_row("m400", "s", json::to_json(explicit_title("m400", "s", "drafted")));
  // Results match the input position by position, repeats and unknown ids included: 401 assets,
  // "ghost" at 401 and the second "m000" at 402 make 403.
  ids.push_back("ghost");
  ids.push_back("m000");

  std::vector<MetadataSetDraft> sets = ok(load_effective_metadata_sets(pool(), ids, "s", true));
  ASSERT_EQ(sets.size(), 403u);
  EXPECT_EQ(sets[0].title, (models::TextFieldSlot{false, "t0"}));
  EXPECT_EQ(sets[400].title, (models::TextFieldSlot{false, "drafted"}));
  EXPECT_EQ(sets[401].asset_id, "ghost");
  EXPECT_EQ(sets[401].title, (models::TextFieldSlot{true, ""}));
  EXPECT_EQ(sets[402], sets[0]);
  EXPECT_TRUE(ok(load_effective_metadata_sets(pool(), {}, "s", true)).empty());

  // Committed only: pending drafts of any kind change nothing.
  ok(store_metadata_draft(pool(), meta("a", "Pending")));
  // No field is set in this draft. If the committed-only read took it into account, the country
  // would no longer be "NO".
  models::CommonMetadataDraft cd;
  cd.asset_id = "a";
  ok(store_common_metadata_draft(pool(), cd));
  set_draft_row("a", "s", json::to_json(explicit_title("a", "s", "pending set")));
  // The last argument turns drafts off, and the result must then equal the single committed read.
  // With true, further down, the same asset shows the pending set's title.
  MetadataSetDraft committed_only = ok(load_effective_metadata_sets(pool(), {"a"}, "s", false))[0];
  EXPECT_EQ(committed_only, ok(load_committed_metadata_set(pool(), "a", "s")));
  EXPECT_EQ(committed_only.title, (models::TextFieldSlot{true, "Committed"}));
  EXPECT_EQ(committed_only.country, (models::OptionalTextFieldSlot{true, "NO"}));
  EXPECT_EQ(sets[400].asset_id, "m400");
  EXPECT_EQ(ok(load_effective_metadata_sets(pool(), {"a"}, "s", true))[0].title,
            (models::TextFieldSlot{false, "pending set"}));

  MetadataSetDraft ghost_dt = ok(load_effective_metadata_sets(pool(), {"ghost"}, "dreamstime", true))[0];
  // The licence flags do not depend on the asset's type but the price does, so an unknown asset
  // gets the flags without a price.
  EXPECT_TRUE(ghost_dt.extra.license_w_el && ghost_dt.extra.license_p_el && ghost_dt.extra.license_sr_el);
  EXPECT_EQ(ghost_dt.extra.license_sr_el_price, std::nullopt);
}

TEST_F(MetadataSetReadsTest, SetsByNames) {
  stored_set("a", "s", R"({"title":"Stored","mature":false})");
  stored_set("v", "s", R"({"title":"Video"})");
  stored_set("a", "t", R"({"title":"T"})");
  // "v" has a stored set and a draft under the same name, and the draft is the one returned.
  set_draft_row("v", "s", json::to_json(explicit_title("v", "s", "Drafted")));
  CommonMetadataMap common;
  // The caller supplies the common metadata. The stored set of "a" says mature is false, and that
  // explicit value wins over the true given here.
  common["a"].mature = true;
  // The repeated "s" yields one entry, and a name without any set still gets an empty one, so
  // three names give two keys. The stored set "t" was not asked for and is absent.
  MetadataSetsByName by_name = ok(load_sets_by_names(pool(), {"s", "unused", "s"}, common, {}));
  ASSERT_EQ(by_name.size(), 2u);
  EXPECT_TRUE(by_name.at("unused").empty());
  const auto& s = by_name.at("s");
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s.at("a").title, (models::TextFieldSlot{false, "Stored"}));
  EXPECT_EQ(s.at("a").mature, (models::FlagFieldSlot{false, false}));
  EXPECT_EQ(s.at("a").keywords, (models::ListFieldSlot{true, {}}));  // no asset text is read
  EXPECT_EQ(s.at("v").title, (models::TextFieldSlot{false, "Drafted"}));
  EXPECT_TRUE(ok(load_sets_by_names(pool(), {}, common, {})).empty());
}

}  // namespace
}  // namespace quillet::db
