/*
 * Covers how committed metadata is written and read back, for one asset and for many. A read takes
 * the asset's own row if there is one, else the primary metadata set (the one with an empty name),
 * else an empty record. Tests write through the fixture's helper, or plant rows with SQL where
 * they need content of a particular shape, and then compare the single and the batched loader. The
 * revision counter passed to each write is what the last fixture test measures.
 */
#include "db/repository/metadata/committed.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db/repository/metadata/metadata_test_support.h"

namespace quillet::db {
namespace {

using namespace quillet::db::testing;
using models::AssetMetadata;

class CommittedMetadataTest : public MetadataFixture {
 protected:
  // ASSERT_TRUE returns from this helper only, so after a failed write the calling test still runs
  // on.
  void write(const AssetMetadata& m) {
    Status st = write_committed_metadata(db_, m, revision_);
    ASSERT_TRUE(st.ok()) << st.error();
  }
  CommittedKeywordsRevision revision_;
};

TEST_F(CommittedMetadataTest, RowWinsOverThePrimarySetAndEmptyRecordForUnknownIds) {
  EXPECT_EQ(ok(load_committed_metadata(pool(), "nobody")), meta("nobody", ""));
  add_asset("a");
  stored_set("a", "", R"({"title":"From set"})");
  // An all-empty record is still a row, and it hides the set's title "From set". Its empty keyword
  // list creates no row in asset_keyword_lists.
  write(meta("a", "", "", {}));
  EXPECT_EQ(ok(load_committed_metadata(pool(), "a")), meta("a", ""));
  EXPECT_EQ(int_of(db_, "SELECT count(*) FROM asset_keyword_lists"), 0);
}

TEST_F(CommittedMetadataTest, PrimarySetFallback) {
  // Fallback conversions: a keyword text is split at commas and semicolons and blank parts are
  // dropped, numbers become texts, and nulls in a list vanish. An object or a boolean becomes a
  // single keyword holding its JSON text. A document that is not an object, or does not parse,
  // gives an empty record.
  struct Case {
    const char* blob;
    AssetMetadata want;
  } cases[] = {
      {R"({"title":"T","keywords":"sky, sea;; ;shore "})", meta("a", "T", "", {"sky", "sea", "shore"})},
      {R"({"title":12.5,"description":null,"keywords":["k",null,5,""]})", meta("a", "12.5", "", {"k", "5", ""})},
      {R"({"keywords":{"a":1}})", meta("a", "", "", {R"({"a":1})"})},
      {R"({"keywords":true})", meta("a", "", "", {"true"})},
      {R"(["title"])", meta("a", "")},
      {"not json", meta("a", "")},
  };
  add_asset("a");
  for (const Case& c : cases) {
    // The previous case's row has to go first so that one primary set exists per round. No
    // committed row is ever written for "a" here, or the fallback would not be reached.
    exec_ok(db_, "DELETE FROM asset_metadata_sets");
    stored_set("a", "", c.blob);
    EXPECT_EQ(ok(load_committed_metadata(pool(), "a")), c.want) << c.blob;
    EXPECT_EQ(ok(load_committed_metadata_many(pool(), {"a"})), std::vector<AssetMetadata>{c.want}) << c.blob;
  }
  // A named set is not the primary one.
  exec_ok(db_, "DELETE FROM asset_metadata_sets");
  exec_ok(db_, R"(INSERT INTO asset_metadata_sets(asset_id, metadata_set, json_blob) VALUES('a','x','{"title":"X"}'))");
  EXPECT_EQ(ok(load_committed_metadata(pool(), "a")), meta("a", ""));
}

TEST_F(CommittedMetadataTest, UnreadableCommittedKeywordsFailTheReads) {
  add_asset("a");
  write(meta("a", "T", "", {"k"}));
  // SQL plants a list with a number in it. Committed keywords that do not parse make the read fail
  // instead of being skipped.
  exec_ok(db_, "UPDATE asset_keyword_lists SET keywords_json = '[\"k\", 1]'");
  auto one = load_committed_metadata(pool(), "a");
  ASSERT_FALSE(one.ok());
  // rfind with position 0 can only match at the start, so this checks the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(one.error().rfind("Invalid catalog keyword list: ", 0), 0u) << one.error();
  // One bad list fails the whole batch, even though "b" comes before it and has nothing stored.
  EXPECT_FALSE(load_committed_metadata_many(pool(), {"b", "a"}).ok());
}

TEST_F(CommittedMetadataTest, ManyKeepsFirstAppearanceOrderAndChunks) {
  // The remainder picks the source: 0 gives a committed row, 1 only a primary set, 2 nothing. So
  // 398 is empty, 399 has a row and 400 comes from its set.
  const std::vector<std::string> ids = add_assets(401, "a", [&](const std::string& id, int i) {
    if (i % 3 == 0) write(meta(id, "t" + id, "", {"k"}));
    if (i % 3 == 1) stored_set(id, "", R"({"title":"set"})");
  });
  std::vector<AssetMetadata> all = ok(load_committed_metadata_many(pool(), ids));
  ASSERT_EQ(all.size(), 401u);
  EXPECT_EQ(all[398], meta("a398", ""));
  EXPECT_EQ(all[399], meta("a399", "ta399", "", {"k"}));
  EXPECT_EQ(all[400], meta("a400", "set"));  // the second chunk

  // The second "a003" adds no entry, and an unknown id still gets an empty record, so four ids
  // give three results.
  std::vector<AssetMetadata> repeated = ok(load_committed_metadata_many(pool(), {"a003", "a000", "a003", "zz"}));
  ASSERT_EQ(repeated.size(), 3u);
  EXPECT_EQ(repeated[0].asset_id, "a003");
  EXPECT_EQ(repeated[1].asset_id, "a000");
  EXPECT_EQ(repeated[2], meta("zz", ""));
  EXPECT_TRUE(ok(load_committed_metadata_many(pool(), {})).empty());
}

TEST_F(CommittedMetadataTest, KeywordCleaningKeepsTheLastOfEachKey) {
  add_asset("a");
  // Keys are trimmed and compared without case, and a repeated key keeps its last spelling at its
  // last position: "Sea" replaces " sea " and ends up at the end. Inner spaces are kept, and
  // "Straße" and "STRASSE" stay two keywords.
  write(meta("a", " T ", "D", {"Sky", " sea ", "SKY", "sea  shore", "  ", "Straße", "STRASSE", "Sea"}));
  EXPECT_EQ(text_of(db_, "SELECT keywords_json FROM asset_keyword_lists"),
            R"(["SKY","sea  shore","Straße","STRASSE","Sea"])");
  EXPECT_EQ(ok(load_committed_metadata(pool(), "a")).title, " T ");  // texts are not trimmed

  // Keywords that are all blank clean to an empty list, which removes the row stored by the
  // earlier write.
  write(meta("a", "T2", "D2", {" ", ""}));
  EXPECT_EQ(int_of(db_, "SELECT count(*) FROM asset_keyword_lists"), 0);
  EXPECT_EQ(ok(load_committed_metadata(pool(), "a")), meta("a", "T2", "D2"));
}

TEST_F(CommittedMetadataTest, RevisionCountsSuccessfulWritesOnly) {
  add_asset("a");
  EXPECT_EQ(revision_.current(), 0u);
  write(meta("a", "T", "", {"k"}));
  // Writing identical values again still raises the revision; it counts writes, not changes.
  write(meta("a", "T", "", {"k"}));
  EXPECT_EQ(revision_.current(), 2u);
  Status failed = write_committed_metadata(db_, meta("ghost", "T"), revision_);
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(revision_.current(), 2u);
}

TEST(KeywordList, ParseRules) {
  EXPECT_EQ(*parse_keyword_list(" [\"a\", \"b\"] \n"), (std::vector<std::string>{"a", "b"}));
  // Rejected are a non-text element, trailing content after the array, a document that is not an
  // array, and empty input. Whitespace around the array is accepted.
  for (const char* bad : {"[1]", "[\"a\"] x", "{}", ""}) {
    auto r = parse_keyword_list(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().rfind("Invalid catalog keyword list: ", 0), 0u);
  }
}

}  // namespace
}  // namespace quillet::db
