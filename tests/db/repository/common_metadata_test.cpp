/*
 * Exercises how committed metadata and its drafts are stored, compared and merged. A draft is kept
 * only while it differs from the committed row, and on reading it replaces the committed values it
 * covers, unknown ones included. The fixture supplies one well-filled committed record and a way
 * to turn it into an equal draft, so a test can change a single value and watch the effect. SQL
 * through db_ writes forms the normal writer would not produce and inspects the stored columns.
 */
#include "db/repository/common_metadata.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>

#include "db/repository/repository_test_support.h"
#include "lib/json/parse.h"
#include "support/test_clock.h"

namespace quillet::db {
namespace {

using namespace quillet::db::testing;
using models::CommonMetadata;
using models::CommonMetadataDraft;

class CommonMetadataTest : public RepositoryFixture {
 protected:
  // Mixes a true flag, a false flag and flags left unset, so a round trip shows the three states
  // kept apart. The categories are out of alphabetical order on purpose of the comparison: their
  // order must survive storage.
  CommonMetadata committed_with_release() {
    CommonMetadata c;
    c.country = "NO";
    c.mature = true;
    c.editorial = false;
    c.categories = {"B", "A"};
    c.releases = {*json::parse_json_value(R"({"assetId":"r1","kind":"model"})")};
    models::ReleaseDetails r;
    r.release_type = "model";
    c.release = r;
    c.date_taken = "2024-05-01";
    c.raw_json = R"({"x":1})";
    return c;
  }
  // Copies the values that take part in the draft comparison, so the result counts as equal to c
  // until a test changes it. The releases, the release details and the raw text are left out.
  CommonMetadataDraft draft_of(const CommonMetadata& c, std::string id = "a") {
    CommonMetadataDraft d;
    d.asset_id = std::move(id);
    d.country = c.country;
    d.mature = c.mature;
    d.editorial = c.editorial;
    d.ai_generated = c.ai_generated;
    d.ai_generated_people = c.ai_generated_people;
    d.looped_video = c.looped_video;
    d.alpha_channel = c.alpha_channel;
    d.render3d = c.render3d;
    d.as_illustration = c.as_illustration;
    d.categories = c.categories;
    d.date_taken = c.date_taken;
    return d;
  }
  // ASSERT_TRUE needs a function returning void, and a failure leaves only this helper; the
  // calling test runs on.
  void commit(const std::string& id, const CommonMetadata& c) {
    Status st = upsert_common_metadata_row(db_, id, c);
    ASSERT_TRUE(st.ok()) << st.error();
  }
  // Counts the drafts of all assets, so tests with several assets must allow for that.
  std::int64_t drafts() { return int_of(db_, "SELECT count(*) FROM common_metadata_drafts"); }
};

TEST_F(CommonMetadataTest, CommittedRowRoundTripAndColumnForms) {
  add_asset("a");
  // An asset without a metadata row reads as no value, not as an error and not as an empty record.
  EXPECT_EQ(ok(load_common_metadata(pool(), "a")), std::nullopt);
  CommonMetadata c = committed_with_release();
  commit("a", c);
  EXPECT_EQ(ok(load_common_metadata(pool(), "a")), c);
  // Flags are stored as 1, 0 or NULL, the last printed as <null>. The release object writes all
  // ten keys, with null for the unset ones, in a fixed order.
  EXPECT_EQ(rows_of(db_, "SELECT categories_json, releases_json, release_json, mature, editorial, ai_generated "
                         "FROM asset_common_metadata"),
            std::vector<std::string>{
                R"(["B","A"]|[{"assetId":"r1","kind":"model"}]|{"releaseType":"model","shootDate":null,)"
                R"("modelFirstName":null,"modelLastName":null,"modelGender":null,"modelBirthdate":null,)"
                R"("modelEthnicity":null,"propertyName":null,"propertyOwner":null,"releaseForm":null}|1|0|<null>)"});

  // Missing release details are stored as SQL NULL, which keeps them apart from details whose ten
  // fields are all unset.
  c.release.reset();
  commit("a", c);
  EXPECT_EQ(text_of(db_, "SELECT release_json FROM asset_common_metadata"), "<null>");
  c.release = models::ReleaseDetails{};  // all ten absent: an object of ten nulls, still details
  commit("a", c);
  EXPECT_EQ(ok(load_common_metadata(pool(), "a"))->release, models::ReleaseDetails{});
}

TEST_F(CommonMetadataTest, TolerantAndStrictColumns) {
  add_asset("a");
  // Plain SQL gets these values past the normal writer. Reading is lenient here: the flag 2 counts
  // as true, text that is not JSON and an object where a list belongs both give empty lists, and a
  // JSON null gives no release.
  exec_ok(db_, "INSERT INTO asset_common_metadata(asset_id, mature, categories_json, releases_json, release_json) "
               "VALUES('a', 2, 'not json', '{}', 'null')");
  CommonMetadata c = *ok(load_common_metadata(pool(), "a"));
  EXPECT_EQ(c.mature, true);
  EXPECT_TRUE(c.categories.empty());
  EXPECT_TRUE(c.releases.empty());
  EXPECT_EQ(c.release, std::nullopt);
  EXPECT_EQ(c.raw_json, "{}");

  // Flags are strict about type: text in the column fails the load instead of reading as unknown.
  // The index in the message is the column's position in the query, counted from 0.
  exec_ok(db_, "UPDATE asset_common_metadata SET editorial = 'yes'");
  auto bad = load_common_metadata(pool(), "a");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Invalid column type Text at index: 2, name: editorial");
  // One unreadable row fails the whole batch read.
  EXPECT_FALSE(load_common_metadata_many(pool(), {"a"}).ok());
}

TEST_F(CommonMetadataTest, ManyReadsChunksAndSkipsAssetsWithoutRows) {
  std::vector<std::string> ids;
  exec_ok(db_, "BEGIN");
  for (int i = 0; i < 701; ++i) {
    std::string id = fmt::format("a{:04}", i);
    add_asset(id);
    CommonMetadata c;
    c.country = id;
    // Even numbers get a row, so 0, 2, up to 700 make 351 of the 701 assets. The others exist in
    // the catalog but have no metadata.
    if (i % 2 == 0) commit(id, c);
    ids.push_back(id);
  }
  exec_ok(db_, "COMMIT");
  ids.push_back("unknown");
  CommonMetadataMap all = ok(load_common_metadata_many(pool(), ids));
  EXPECT_EQ(all.size(), 351u);
  // a0700 is the last id with a row and sits near the end of the request, so a lost final chunk
  // would show here.
  EXPECT_EQ(all.at("a0700").country, "a0700");
  EXPECT_FALSE(all.contains("a0001"));
  EXPECT_TRUE(ok(load_common_metadata_many(pool(), {})).empty());
}

TEST_F(CommonMetadataTest, EqualityRules) {
  const CommonMetadata c = committed_with_release();
  CommonMetadataDraft d = draft_of(c);
  EXPECT_TRUE(common_metadata_values_equal(d, c));  // releases, release and raw text take no part
  // Each change is made on a fresh copy of the equal draft, so one difference alone has to decide
  // the result.
  auto differs = [&](auto change) {
    CommonMetadataDraft x = d;
    change(x);
    return !common_metadata_values_equal(x, c);
  };
  // The same categories in another order count as a difference.
  EXPECT_TRUE(differs([](auto& x) { x.categories = {"A", "B"}; }));
  EXPECT_TRUE(differs([](auto& x) { x.country = ""; }));
  EXPECT_TRUE(differs([](auto& x) { x.country.reset(); }));
  // The committed flag is false and the draft's is unset; unknown and false are not equal. The
  // next line tests the reverse, false against unset.
  EXPECT_TRUE(differs([](auto& x) { x.editorial.reset(); }));
  EXPECT_TRUE(differs([](auto& x) { x.alpha_channel = false; }));
  // Dates are compared as plain text without trimming, so a trailing space is enough.
  EXPECT_TRUE(differs([](auto& x) { x.date_taken = "2024-05-01 "; }));
}

TEST_F(CommonMetadataTest, DraftEqualToCommittedIsRemoved) {
  add_asset("a");
  const CommonMetadata c = committed_with_release();
  commit("a", c);
  CommonMetadataDraft d = draft_of(c);
  d.country = "SE";
  // The clock must be set before the store, since the draft's update time is taken from it. Moving
  // it on by 5 ms turns .120 into .125 below.
  test::set_time(services().clock(), test::kTestInstant);
  EXPECT_TRUE(ok(store_common_metadata_draft(pool(), d)));
  EXPECT_EQ(text_of(db_, "SELECT updated_at_utc FROM common_metadata_drafts"), "2026-03-04T05:06:07.120Z");
  test::set_time(services().clock(), test::kTestInstant + std::chrono::milliseconds(5));
  // Storing an unchanged draft again still renews its time and returns true. The result tells
  // whether a draft is kept, not whether a value changed.
  EXPECT_TRUE(ok(store_common_metadata_draft(pool(), d)));
  EXPECT_EQ(text_of(db_, "SELECT updated_at_utc FROM common_metadata_drafts"), "2026-03-04T05:06:07.125Z");

  // The draft now matches the committed row, so the stored one is deleted and the result is false.
  EXPECT_FALSE(ok(store_common_metadata_draft(pool(), draft_of(c))));
  EXPECT_EQ(drafts(), 0);

  // No committed row: the empty record is the comparison, and an empty draft is not kept.
  add_asset("b");
  CommonMetadataDraft empty;
  empty.asset_id = "b";
  EXPECT_FALSE(ok(store_common_metadata_draft(pool(), empty)));
  EXPECT_EQ(drafts(), 0);
  // A differing draft of an asset not in the catalog fails on the foreign key; an empty one is only deleted.
  empty.asset_id = "ghost";
  EXPECT_FALSE(ok(store_common_metadata_draft(pool(), empty)));
  empty.country = "NO";
  auto r = store_common_metadata_draft(pool(), empty);
  ASSERT_FALSE(r.ok());
  // Only part of the message is matched, so wording added around the SQLite text does not break
  // the test.
  EXPECT_NE(r.error().find("FOREIGN KEY"), std::string::npos) << r.error();
}

TEST_F(CommonMetadataTest, BatchStoreIsAllOrNothingAndLastDecides) {
  add_asset("a");
  add_asset("b");
  const CommonMetadata c = committed_with_release();
  commit("a", c);
  CommonMetadataDraft changed = draft_of(c);
  changed.mature = false;
  // Drafts are applied in list order. The first is stored, then the second, for the same asset and
  // equal to the committed row, removes it again; in reverse order one draft remains.
  ok(store_common_metadata_drafts(pool(), {changed, draft_of(c)}));  // second equals committed
  EXPECT_EQ(drafts(), 0);
  ok(store_common_metadata_drafts(pool(), {draft_of(c), changed}));
  EXPECT_EQ(drafts(), 1);

  // b has no committed row, so its draft differs from the empty record and would be stored. The
  // ghost's foreign key failure must take it back, while the draft of a from the earlier call
  // stays.
  CommonMetadataDraft b = draft_of(c, "b"), ghost = draft_of(c, "ghost");
  auto failed = store_common_metadata_drafts(pool(), {b, ghost});
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(rows_of(db_, "SELECT asset_id FROM common_metadata_drafts"), std::vector<std::string>{"a"});
  ok(store_common_metadata_drafts(pool(), {}));

  // Repeated ids and ids without a draft are accepted and change nothing more.
  ok(delete_common_metadata_drafts(pool(), {"a", "a", "nobody"}));
  EXPECT_EQ(drafts(), 0);
}

TEST_F(CommonMetadataTest, EffectiveValuesOverlayTheDraftAsAWhole) {
  add_asset("a");
  add_asset("b");
  add_asset("c");
  const CommonMetadata c = committed_with_release();
  commit("a", c);
  // c has a committed row and no draft, so the combined read further down must return it
  // unchanged.
  commit("c", c);
  CommonMetadataDraft d;
  d.asset_id = "a";
  d.categories = {"X"};  // mature unknown, country absent
  ok(store_common_metadata_draft(pool(), d));
  // The same values for b, which has a draft but no committed row.
  CommonMetadataDraft only_draft = d;
  only_draft.asset_id = "b";
  only_draft.editorial = true;
  ok(store_common_metadata_draft(pool(), only_draft));

  CommonMetadata a = ok(load_common_metadata_with_draft(pool(), "a"));
  // The committed row says true, but the draft leaves the flag unknown and wins. Draft values are
  // not merged field by field with the committed ones.
  EXPECT_EQ(a.mature, std::nullopt);
  EXPECT_EQ(a.country, std::nullopt);
  EXPECT_EQ(a.categories, std::vector<std::string>{"X"});
  // A draft carries no releases, release details or raw text, so these come from the committed
  // row.
  EXPECT_EQ(a.releases, c.releases);
  EXPECT_EQ(a.release, c.release);
  EXPECT_EQ(a.raw_json, c.raw_json);

  CommonMetadata b = ok(load_common_metadata_with_draft(pool(), "b"));
  EXPECT_EQ(b.editorial, true);
  EXPECT_TRUE(b.releases.empty());
  // With no committed row the raw text is empty, not the "{}" that a stored row can give.
  EXPECT_EQ(b.raw_json, "");
  // The single read gives an empty record for an asset with neither row. The batch read leaves
  // such an asset out, hence three entries for four ids.
  EXPECT_EQ(ok(load_common_metadata_with_draft(pool(), "nobody")), CommonMetadata{});

  CommonMetadataMap many = ok(load_effective_common_metadata_many(pool(), {"a", "b", "c", "nobody"}));
  EXPECT_EQ(many.size(), 3u);
  EXPECT_EQ(many.at("a"), a);
  EXPECT_EQ(many.at("b"), b);
  EXPECT_EQ(many.at("c"), c);
  EXPECT_TRUE(ok(load_effective_common_metadata_many(pool(), {})).empty());
}

TEST_F(CommonMetadataTest, FlagListingTakesTheDraftsFlags) {
  add_asset("a");
  add_asset("b");
  CommonMetadata c;
  c.editorial = true;
  c.mature = true;
  c.as_illustration = false;
  commit("a", c);
  commit("b", c);
  CommonMetadataDraft d;
  d.asset_id = "b";
  d.ai_generated = true;  // editorial unknown in the draft
  d.mature = true;
  ok(store_common_metadata_draft(pool(), d));

  CommonMetadataMap flags = ok(list_common_flags(pool()));
  ASSERT_EQ(flags.size(), 2u);
  // mature is true in both rows but missing from both expected records: the listing does not
  // return it, so callers cannot read it from here.
  CommonMetadata want_a;
  want_a.editorial = true;
  want_a.as_illustration = false;
  EXPECT_EQ(flags.at("a"), want_a);
  // The draft leaves editorial unknown, which hides the committed true; only ai_generated remains
  // set for b.
  CommonMetadata want_b;
  want_b.ai_generated = true;
  EXPECT_EQ(flags.at("b"), want_b);
}

}  // namespace
}  // namespace quillet::db
