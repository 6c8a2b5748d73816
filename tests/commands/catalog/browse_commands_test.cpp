// Keyword suggestions, collection members, metadata listings and the thumbnail
// cache clean-up as the front end calls them, over a real catalog file.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/command_test_support.h"
#include "db/repository/assets/asset_rows.h"
#include "db/repository/asset_test_support.h"
#include "db/repository/common_metadata.h"
#include "db/repository/metadata/committed.h"
#include "db/repository/metadata/drafts.h"
#include "db/repository/metadata/metadata_test_support.h"
#include "media/inspector_preview/inspector_preview.h"
#include "lib/json/value.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"

namespace quillet::db {
namespace {

namespace fs = std::filesystem;
using namespace quillet::db::testing;

// Tests write rows straight to the database and read them back through commands, so both sides
// must share the same services.
class BrowseCommandsTest : public quillet::testing::CommandFixture<AssetRepositoryFixture> {
 protected:
  void commit(const std::string& id, std::vector<std::string> keywords) {
    // The commit has to go through the shared revision object, since that is how the suggestion
    // commands learn that keywords changed.
    auto& revision = services().shared<CommittedKeywordsRevision>();
    ASSERT_TRUE(write_committed_metadata(db_, meta(id, "", "", std::move(keywords)), revision).ok());
  }
  // A failed call returns its error text, so a mismatch in an expectation shows the reason. The
  // query is pasted in unescaped.
  std::string suggest(const std::string& query, int limit, const std::string& current = "[]") {
    auto r = call("suggest_catalog_keywords", R"({"query":")" + query + R"(","current":)" + current +
                                                  R"(,"exclude":[],"excludeAssetId":null,"limit":)" +
                                                  std::to_string(limit) + "}");
    return r.ok() ? *r : r.error();
  }
};

TEST_F(BrowseCommandsTest, KeywordSuggestionsFollowTheCatalog) {
  for (const char* id : {"a", "b", "c"}) add_asset(id);
  commit("a", {"sunset", "sea"});
  commit("b", {"summer beach", "sunset"});
  commit("c", {"dried sunflower"});
  // The query is trimmed and matched without regard to case. Keywords that begin with it come
  // before "dried sunflower", where only the second word does, though that would sort first by
  // alphabet.
  EXPECT_EQ(suggest(" Su ", 10), R"(["sunset","summer beach","dried sunflower"])");
  // A limit of 0 still gives one suggestion.
  EXPECT_EQ(suggest(" Su ", 0), R"(["sunset"])");
  // One letter is too short a query, even though several keywords begin with it.
  EXPECT_EQ(suggest("s", 10), "[]");
  // With no query, suggestions come from keywords used together with the current ones: asset a
  // holds both sea and sunset. The current word itself is not offered.
  EXPECT_EQ(suggest("", 10, R"(["SEA"])"), R"(["sunset"])");
  // sunset is on a and b, dried sunflower on c, and the blank word adds nothing: 2 + 1 = 3.
  EXPECT_EQ(*call("count_catalog_keyword_matches", R"({"words":["SUNSET"," dried sunflower",""]})"), "3");
  EXPECT_FALSE(call("suggest_catalog_keywords", R"({"query":"su","current":[],"exclude":[]})").ok());

  // Within the same minute: a commit changes the revision, a deletion the asset count.
  commit("c", {"dried sunflower", "Sunny"});
  // A commit replaces the asset's whole keyword list, so c repeats its old keyword to keep it.
  // "summer beach" drops out because it does not begin with "sun".
  EXPECT_EQ(suggest("sun", 10), R"(["sunset","Sunny","dried sunflower"])");
  // Plain SQL leaves the revision untouched, so only the asset count can reveal this change. Of
  // the two assets with sunset, b remains.
  exec_ok(db_, "DELETE FROM assets WHERE id = 'a'");
  EXPECT_EQ(*call("count_catalog_keyword_matches", R"({"words":["sunset"]})"), "1");
}

TEST_F(BrowseCommandsTest, CollectionAssetsAreLogicalAssetsInAdditionOrder) {
  // a.jpg and a.eps share a folder and a stem, so they form one logical asset, listed under the
  // vector file's id.
  save({asset_at("jpg", "/shots", "/shots/a.jpg"), asset_at("eps", "/shots", "/shots/a.eps", models::AssetType::Vector),
        asset_at("b", "/other", "/other/b.png")});
  const std::string id = ok_value(call("create_collection", R"({"title":"Trip"})")).find("id")->as_string();
  auto add = [&](const std::string& ids) {
    EXPECT_EQ(*call("add_assets_to_collection", R"({"collectionId":")" + id + R"(","assetIds":)" + ids + "}"), "null");
  };
  test::set_time(services().clock(), test::kTestInstant);
  add(R"(["jpg"])");
  test::set_time(services().clock(), test::kTestInstant + std::chrono::milliseconds(5));
  // eps is added late and after b, yet its asset still comes first, because jpg was added 5 ms
  // earlier.
  add(R"(["b","eps"])");
  json::Value assets = ok_value(call("get_collection_assets", R"({"collectionId":")" + id + R"("})"));
  ASSERT_EQ(assets.as_array().size(), 2u);
  EXPECT_EQ(assets.as_array()[0].find("id")->as_string(), "eps");
  EXPECT_EQ(assets.as_array()[0].find("files")->as_array().size(), 2u);
  EXPECT_EQ(assets.as_array()[1].find("id")->as_string(), "b");
  // Listing the collection also grants preview access: two entries for two logical assets, not
  // three for the files.
  auto granted = services().shared<media::inspector_preview::PreviewAccessScope>().granted();
  EXPECT_EQ(granted.size(), 2u);
  EXPECT_EQ(*call("get_collection_assets", R"({"collectionId":"none"})"), "[]");
}

TEST_F(BrowseCommandsTest, CatalogMetadataShowsWhatTheUserSees) {
  add_asset("x");
  add_asset("y");
  commit("x", {"old"});
  // The draft must hide the committed keyword "old", not be merged with it.
  ASSERT_TRUE(store_metadata_draft(pool(), meta("x", "Draft title", "", {"new", "newer"})).ok());
  models::CommonMetadataDraft flags;
  flags.asset_id = "y";
  flags.editorial = true;
  // An explicit false must come back as false, distinct from the null of a flag never set.
  flags.mature = false;
  ASSERT_TRUE(store_common_metadata_draft(pool(), flags).ok());

  const std::string nulls = R"("asIllustration":null,"editorial":null,"mature":null,"aiGenerated":null,)"
                            R"("aiGeneratedPeople":null,"render3d":null,"loopedVideo":null,"alphaChannel":null)";
  // Answers follow the order of the request; the repeated x appears once, and an unknown id gets a
  // blank entry, not an error.
  EXPECT_EQ(*call("get_catalog_metadata", R"({"assetIds":["x","y","unknown","x"]})"),
            R"([{"assetId":"x","title":"Draft title","description":"","keywords":["new","newer"],"keywordCount":2,)"
            R"("contentTraits":{)" + nulls + R"(}},)"
            R"({"assetId":"y","title":"","description":"","keywords":[],"keywordCount":0,"contentTraits":{)"
            R"("asIllustration":null,"editorial":true,"mature":false,"aiGenerated":null,"aiGeneratedPeople":null,)"
            R"("render3d":null,"loopedVideo":null,"alphaChannel":null}},)"
            R"({"assetId":"unknown","title":"","description":"","keywords":[],"keywordCount":0,"contentTraits":{)" +
                nulls + "}}]");
  EXPECT_EQ(*call("get_catalog_metadata", R"({"assetIds":[]})"), "[]");

  // The repeated x counts once here too. y has no keywords, which gives the minimum of 0, and only
  // x has a title.
  json::Value analysis = ok_value(call("get_metadata_analysis", R"({"assetIds":["x","y","x"]})"));
  EXPECT_EQ(analysis.find("selectedCount")->as_u64(), 2u);
  EXPECT_EQ(analysis.find("keywordMaxCount")->as_u64(), 2u);  // the draft's keywords
  EXPECT_EQ(analysis.find("keywordMinCount")->as_u64(), 0u);
  EXPECT_EQ(analysis.find("titleStats")->find("filledCount")->as_u64(), 1u);
}

TEST_F(BrowseCommandsTest, CleanupOnAnEmptyCatalogKeepsOnlyYoungTemporaryFiles) {
  const fs::path cache = services().profile().thumbnails_dir();
  test::write_text(cache / "x.jpg", "picture");
  test::write_text(cache / "x.1234.tmp.jpg", "young");
  test::write_text(cache / "y.5678.tmp.jpg", "old");
  // Age is judged by the last write time, so the file is dated two hours back to count as
  // abandoned.
  fs::last_write_time(cache / "y.5678.tmp.jpg", fs::file_time_type::clock::now() - std::chrono::hours(2));
  test::write_text(cache / "strips" / "x.mp4", "video");
  // Removed are "picture", "old" and "video": 7 + 3 + 5 = 15 bytes. "young" stays with its 5.
  EXPECT_EQ(*call("cleanup_thumbnail_cache"),
            R"({"removedFiles":3,"removedBytes":15,"remainingFiles":1,"remainingBytes":5})");
  EXPECT_TRUE(fs::exists(cache / "x.1234.tmp.jpg"));
  // The folder goes too once its last file is removed.
  EXPECT_FALSE(fs::exists(cache / "strips"));
}

}  // namespace
}  // namespace quillet::db
