/*
 * Tests the read-only lookups over assets, drafts and committed text: which assets have drafts or
 * metadata, their file names, the asset count and the stream of keyword lists. Tests fill the
 * tables directly or through the committed writer, then query through the pool. Unknown ids and
 * empty id lists are ordinary input here and lead to missing entries or empty results, not to
 * errors.
 */
#include "db/repository/metadata/lookups.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db/repository/metadata/metadata_test_support.h"

namespace quillet::db {
namespace {

using namespace quillet::db::testing;

class MetadataLookupsTest : public MetadataFixture {
 protected:
  using Lists = std::vector<std::pair<std::string, std::vector<std::string>>>;

  Lists keyword_lists() {
    Lists out;
    // The id and the keywords arrive as views that do not own their text, so they are copied into
    // strings before the callback returns.
    const Status read = for_each_keyword_list(pool(), [&](std::string_view id, std::span<const std::string_view> k) {
      out.emplace_back(std::string(id), std::vector<std::string>(k.begin(), k.end()));
    });
    // This has to be an EXPECT: the ASSERT macros return without a value and do not compile in a
    // function that returns one.
    EXPECT_TRUE(read.ok()) << read.error();
    return out;
  }

  CommittedKeywordsRevision revision_;
};

TEST_F(MetadataLookupsTest, DraftsOfAnyKind) {
  for (const char* id : {"b", "B", "a", "c"}) add_asset(id);
  EXPECT_TRUE(ok(list_metadata_drafts(pool())).empty());
  exec_ok(db_, "INSERT INTO metadata_drafts(asset_id) VALUES('a')");
  exec_ok(db_, "INSERT INTO common_metadata_drafts(asset_id) VALUES('a')");
  // "a" now has a draft of each kind but must be listed once. "B" and "b" are different assets,
  // and the order is by byte value, which puts capitals first: B, a, b.
  exec_ok(db_, "INSERT INTO metadata_set_drafts(asset_id, metadata_set) VALUES('a','s'), ('b','s'), ('B','t')");
  EXPECT_EQ(ok(list_metadata_drafts(pool())), (std::vector<std::string>{"B", "a", "b"}));
  // One set draft is enough for a true result. An asset without drafts and an id that does not
  // exist both give false.
  EXPECT_TRUE(ok(count_asset_drafts(pool(), "b")));
  EXPECT_FALSE(ok(count_asset_drafts(pool(), "c")));
  EXPECT_FALSE(ok(count_asset_drafts(pool(), "nobody")));
}

TEST_F(MetadataLookupsTest, CommittedTextByIdAndRoot) {
  add_asset("a");
  add_asset("b");
  add_asset("c", {.path = "/R/c.jpg"});
  for (const char* id : {"a", "c"}) ASSERT_TRUE(write_committed_metadata(db_, meta(id, "T"), revision_).ok());
  EXPECT_EQ(ok(has_asset_metadata(pool(), {"a", "a", "b", "zz"})), (std::unordered_set<std::string>{"a"}));
  EXPECT_TRUE(ok(has_asset_metadata(pool(), {})).empty());
  // The root must match exactly. "/r" and "/R" are different roots, and "/r/" with its trailing
  // slash finds nothing. "b" is left out because it has no committed text.
  EXPECT_EQ(ok(list_root_ids_with_metadata(pool(), "/r")), (std::unordered_set<std::string>{"a"}));
  EXPECT_EQ(ok(list_root_ids_with_metadata(pool(), "/R")), (std::unordered_set<std::string>{"c"}));
  EXPECT_TRUE(ok(list_root_ids_with_metadata(pool(), "/r/")).empty());
}

TEST_F(MetadataLookupsTest, FileNamesInChunks) {
  std::vector<std::string> ids = add_assets(401, "a");
  // The unknown id gets no entry, so 402 ids give 401 names.
  ids.push_back("zz");
  auto names = ok(list_asset_filenames(pool(), ids));
  EXPECT_EQ(names.size(), 401u);
  EXPECT_EQ(names.at("a400"), "a400");
  EXPECT_TRUE(ok(list_asset_filenames(pool(), {})).empty());
}

TEST_F(MetadataLookupsTest, CountAndKeywordLists) {
  add_asset("a");
  add_asset("b");
  AssetCount before = ok(count_assets(pool(), revision_));
  EXPECT_EQ(before.assets, 2);
  ASSERT_TRUE(write_committed_metadata(db_, meta("a", "T", "", {"k1", "k2"}), revision_).ok());
  ASSERT_TRUE(write_committed_metadata(db_, meta("b", "T", "", {"x"}), revision_).ok());
  // The count carries the revision of the counter passed in. Two writes raise it by 2 while the
  // number of assets stays the same.
  AssetCount after = ok(count_assets(pool(), revision_));
  EXPECT_EQ(after.assets, 2);
  EXPECT_EQ(after.keywords_revision, before.keywords_revision + 2);

  // One element that is not a text drops the whole list of "b"; the read itself succeeds and still
  // delivers "a".
  exec_ok(db_, "UPDATE asset_keyword_lists SET keywords_json = '[1]' WHERE asset_id = 'b'");
  EXPECT_EQ(keyword_lists(), (Lists{{"a", {"k1", "k2"}}}));
}

// The lists are read without copies, with the same reader and rules as a typed
// read of an array of texts: anything but an array of texts is left out whole.
TEST_F(MetadataLookupsTest, KeywordListsReadLikeAnArrayOfTexts) {
  const std::vector<std::pair<const char*, const char*>> stored = {
      {"a", R"(["k1","k2"])"},
      {"b", R"(["x",null])"},
      {"c", R"([["x"]])"},
      {"d", R"( [ "\u00e9\"" , "\ud83d\ude00" ] )"},
      {"e", "[]"},
      {"g", R"(["x",2])"},
  };
  for (const auto& [id, json] : stored) {
    add_asset(id);
    // The JSON is pasted between SQL quotes, which works only as long as no test value contains a
    // single quote.
    exec_ok(db_, fmt::format("INSERT INTO asset_keyword_lists(asset_id, keywords_json) VALUES('{}', '{}')", id, json));
  }
  EXPECT_EQ(keyword_lists(), (Lists{{"a", {"k1", "k2"}}, {"d", {"\u00e9\"", "\U0001F600"}}, {"e", {}}}));
}

}  // namespace
}  // namespace quillet::db
