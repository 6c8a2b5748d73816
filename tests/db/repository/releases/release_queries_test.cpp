/*
 * Runs the release queries against a real catalog: listing release assets with a display title,
 * searching them, and finding the assets that refer to a release. Rows are written through small
 * fixture helpers or plain SQL, then read back through the service context's pool. The last test
 * needs no catalog and fixes the JSON layout of serialized release details.
 */
#include "db/repository/releases/release_queries.h"

#include <gtest/gtest.h>

#include "db/repository/asset_test_support.h"

namespace quillet::db {
namespace {

using namespace quillet::db::testing;

class ReleaseQueriesTest : public AssetRepositoryFixture {
 protected:
  void release(const std::string& id, const std::string& file) {
    models::Asset a = asset_at(id, "/r", "/r/" + file);
    // This mark is what puts an asset in the release list; the "plain" asset saved without it must
    // not appear.
    a.imstocker_switched_type = "release";
    save({a});
  }
  void common(const std::string& id, const std::string& raw_json, const std::optional<std::string>& release_json,
              const std::string& releases_json = "[]") {
    Status st = db_.execute("INSERT INTO asset_common_metadata(asset_id,raw_json,release_json,releases_json) "
                            "VALUES(?1,?2,?3,?4)",
                            id, raw_json, release_json, releases_json);
    ASSERT_TRUE(st.ok()) << st.error();
  }
  // Joins id and title in the order the query returns them, so comparing the vector checks the
  // sorting too.
  std::vector<std::string> titles(const std::optional<std::string>& search = std::nullopt) {
    std::vector<std::string> out;
    for (const ReleaseAssetItem& i : ok(list_assets_with_releases(pool(), search)))
      out.push_back(i.asset_id + ":" + i.title);
    return out;
  }
};

TEST_F(ReleaseQueriesTest, TitlesFallBackFromDraftToCommittedToRawJsonToFileName) {
  release("draft", "a.jpg");
  // A draft row wins even with an empty title: "Committed" and "Raw" are both passed over, and the
  // file name a.jpg is shown.
  exec_ok(db_, "INSERT INTO metadata_drafts(asset_id,title) VALUES('draft','')");
  exec_ok(db_, "INSERT INTO asset_metadata(asset_id,title) VALUES('draft','Committed')");
  common("draft", R"({"title":"Raw"})", std::nullopt);
  release("committed", "B.jpg");
  exec_ok(db_, "INSERT INTO asset_metadata(asset_id,title) VALUES('committed','  Kept spaces')");
  release("raw", "Z.jpg");
  common("raw", R"({"title":"From raw"})", std::nullopt);
  release("number", "c.jpg");
  common("number", R"({"title":5})", std::nullopt);
  release("broken", "d.jpg");
  // Malformed JSON must fall back to the file name without failing the whole query.
  common("broken", "{", std::nullopt);
  release("blank", "e.jpg");
  exec_ok(db_, "INSERT INTO asset_metadata(asset_id,title) VALUES('blank','   ')");
  save({asset_at("plain", "/r", "/r/0.jpg")});
  // The order is by bytes of the shown title: a space sorts before "F", and "F" before the
  // lower-case file names. The leading spaces of a title that is not blank are kept.
  EXPECT_EQ(titles(), (std::vector<std::string>{"committed:  Kept spaces", "raw:From raw", "draft:a.jpg",
                                                "number:c.jpg", "broken:d.jpg", "blank:e.jpg"}));
}

TEST_F(ReleaseQueriesTest, SearchLooksAtTitleFileNameModelAndPropertyNames) {
  release("model", "m.jpg");
  common("model", "{}", R"({"modelFirstName":"Ä Anna","propertyOwner":"Owner","modelGender":"female"})");
  release("file", "anna-release.jpg");
  release("prop", "p.jpg");
  common("prop", "{}", R"({"propertyName":"Villa"})");
  // The search text is trimmed and compared without regard to case, also outside ASCII: "ä ANNA"
  // finds "Ä Anna".
  EXPECT_EQ(titles("  ä ANNA "), std::vector<std::string>{"model:m.jpg"});
  EXPECT_EQ(titles(" anna"), (std::vector<std::string>{"file:anna-release.jpg", "model:m.jpg"}));
  EXPECT_EQ(titles("villa"), std::vector<std::string>{"prop:p.jpg"});
  // Owner and gender are stored for "model" but are not searched.
  EXPECT_TRUE(titles("owner").empty());
  EXPECT_TRUE(titles("female").empty());
  EXPECT_EQ(titles("   ").size(), 3u);
  std::vector<ReleaseAssetItem> items = ok(list_assets_with_releases(pool(), std::nullopt));
  ASSERT_EQ(items.size(), 3u);
  // Titles sort as anna-release.jpg, m.jpg, p.jpg, so index 1 is "model", and index 0 has no
  // release JSON and gets default details.
  EXPECT_EQ(items[1].details.model_first_name, "Ä Anna");
  EXPECT_EQ(items[0].details, models::ReleaseDetails{});
}

TEST_F(ReleaseQueriesTest, AssetsUsingAReleaseMatchTheIdExactly) {
  for (const char* id : {"compact", "spaced", "cased", "wild", "other", "broken", "scalar"}) save({asset_at(id, "/r", std::string("/r/") + id)});
  common("compact", "{}", std::nullopt, R"([{"assetId":"rel-1"}])");
  common("spaced", "{}", std::nullopt, R"([ {"assetId" : "rel-1", "x": 1} ])");
  common("cased", "{}", std::nullopt, R"([{"assetId":"REL-1"}])");
  common("wild", "{}", std::nullopt, R"([{"assetId":"rel-%"}])");
  common("other", "{}", std::nullopt, R"([{"assetId":"rel-2"},{"assetId":"rel-1x"}])");
  // The id is in the text, but the array is never closed, so this row is no match and no error.
  common("broken", "{}", std::nullopt, R"([{"assetId":"rel-1")");
  common("scalar", "{}", std::nullopt, R"(["rel-1", 3, null])");
  std::vector<std::string> got = ok(find_assets_using_release(pool(), "rel-1"));
  // Sorted here so that the test does not depend on the order of the query's result.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"compact", "spaced"}));
  // Wildcard characters are literal: "rel-%" finds only the asset storing that very id, and
  // "rel-_" does not find "rel-1".
  EXPECT_EQ(ok(find_assets_using_release(pool(), "rel-%")), std::vector<std::string>{"wild"});
  EXPECT_TRUE(ok(find_assets_using_release(pool(), "rel-_")).empty());
}

TEST(SerializeRelease, AllTenKeysAlways) {
  models::ReleaseDetails d;
  d.release_type = "model";
  EXPECT_EQ(serialize_release_with_asset(d),
            R"({"releaseType":"model","shootDate":null,"modelFirstName":null,"modelLastName":null,)"
            R"("modelGender":null,"modelBirthdate":null,"modelEthnicity":null,"propertyName":null,)"
            R"("propertyOwner":null,"releaseForm":null})");
}

}  // namespace
}  // namespace quillet::db
