/*
 * Exercises collection naming, creation, renaming, membership and deletion against a real SQLite
 * database. The calls under test go through pool(), while db_ runs plain SQL to prepare rows or to
 * look at what a call left behind. The first two tests need no database and pin down the text
 * rules that creation then builds on. The database tests share a fixture and build their own rows,
 * many of them overwriting timestamps by SQL so that a later change can be told apart.
 */
#include "db/repository/collections.h"

#include <gtest/gtest.h>

#include <regex>

#include "db/repository/repository_test_support.h"
#include "db/repository/unicode_alnum.h"

namespace quillet::db {
namespace {

using namespace quillet::db::testing;

// The slug works on characters, not bytes: the euro sign, underscore and hyphen take five bytes
// but give three dashes. Runs are not merged, so ": " becomes two dashes.
TEST(CollectionNames, SlugReplacesEachNonAlphanumericCharacter) {
  EXPECT_EQ(collection_name_slug("summer 2024: beach/sea!"), "summer-2024--beach-sea-");
  EXPECT_EQ(collection_name_slug("\xC3\x84\xD0\xB6\xD9\xA3"), "\xC3\x84\xD0\xB6\xD9\xA3");  // Ä ж ٣ kept
  EXPECT_EQ(collection_name_slug("\xE2\x82\xAC_-"), "---");                              // € _ -
  EXPECT_EQ(collection_name_slug("\xE2\x85\xA2\xC2\xB2\xE4\xB8\xAD"), "\xE2\x85\xA2\xC2\xB2\xE4\xB8\xAD");  // Ⅲ ² 中
  EXPECT_EQ(collection_name_slug("a\xCC\x81"), "a-");  // a combining acute accent is not alphabetic
  EXPECT_FALSE(is_unicode_alphanumeric(0x10FFFF));
  EXPECT_TRUE(is_unicode_alphanumeric(0x0345));  // a mark that Unicode counts as alphabetic
}

// Unlike the slug, the base name is lower-cased, merges runs of separators into one dash and drops
// dashes at both ends. The five characters between a and b in "a - - b" shrink to one dash. A
// title with nothing left falls back to "collection", so a name is never empty here.
TEST(CollectionNames, BaseNameFromTitle) {
  const std::pair<const char*, const char*> cases[] = {
      {"Summer 2024: Beach/Sea!", "summer-2024-beach-sea"},
      {"Summer Trip 2024!", "summer-trip-2024"},
      {"a - - b", "a-b"},
      {"--Hello__World--", "hello-world"},
      {"!!! ???", "collection"},
      {"", "collection"},
      {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xC3\x89t\xC3\xA9", "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82-\xC3\xA9t\xC3\xA9"},
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ -> οδος, final sigma
  };
  for (const auto& [title, name] : cases) EXPECT_EQ(collection_base_name(title), name) << title;
}

class CollectionsTest : public RepositoryFixture {};

TEST_F(CollectionsTest, CreatingDerivesAUniqueName) {
  Collection first = ok(insert_collection(pool(), "  Summer Trip 2024!\t"));
  EXPECT_EQ(first.title, "Summer Trip 2024!");
  EXPECT_EQ(first.name, "summer-trip-2024");
  // The fixed 4 and the [89ab] group are the version and variant digits of a random UUID.
  EXPECT_TRUE(std::regex_match(first.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << first.id;
  EXPECT_TRUE(std::regex_match(first.created_at_utc, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  EXPECT_EQ(first.last_used_at_utc, first.created_at_utc);

  // This title yields summer-trip-2024-2 by itself, with no clash. The next insert has base
  // summer-trip-2024, finds both that name and the -2 form taken, and so must move on to -3.
  EXPECT_EQ(ok(insert_collection(pool(), "Summer Trip 2024 2")).name, "summer-trip-2024-2");
  EXPECT_EQ(ok(insert_collection(pool(), "Summer Trip 2024!")).name, "summer-trip-2024-3");
  EXPECT_EQ(ok(insert_collection(pool(), "")).name, "collection");
  EXPECT_EQ(ok(insert_collection(pool(), "?!")).name, "collection-2");

  // Rows come back in title order, not in order of creation: the empty title sorts first, and a
  // space sorts before an exclamation mark. The two equal titles have no order between them that
  // is tested, so the first row is searched for instead.
  auto list = ok(list_collections(pool()));
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].title, "");
  EXPECT_EQ(list[1].title, "?!");
  EXPECT_EQ(list[2].title, "Summer Trip 2024 2");
  EXPECT_NE(std::find(list.begin(), list.end(), first), list.end());  // rows round-trip
  // Titles may repeat; only the derived name has to be unique.
  EXPECT_EQ(rows_of(db_, "SELECT count(*) FROM collections WHERE title='Summer Trip 2024!'"),
            std::vector<std::string>{"2"});
}

TEST_F(CollectionsTest, RenameKeepsTheNameAndUnknownIdsAreNotFound) {
  Collection c = ok(insert_collection(pool(), "Old"));
  Collection renamed = ok(update_collection_title(pool(), c.id, "  New title "));
  EXPECT_EQ(renamed.title, "New title");
  EXPECT_EQ(renamed.name, "old");
  EXPECT_EQ(renamed.created_at_utc, c.created_at_utc);
  // A rename does not count as a use, so the last-used time stays.
  EXPECT_EQ(renamed.last_used_at_utc, c.last_used_at_utc);

  auto missing = update_collection_title(pool(), "nope", "x");
  EXPECT_EQ(missing.ok() ? "" : missing.error(), "quillet:collectionNotFound");
  Status gone = delete_collection_by_id(pool(), "nope");
  EXPECT_EQ(gone.ok() ? "" : gone.error(), "quillet:collectionNotFound");
}

TEST_F(CollectionsTest, MembersAreAddedOnceInOrderAndGoWithTheirCollection) {
  for (const char* id : {"a", "b", "c", "d"}) add_asset(id);
  Collection c = ok(insert_collection(pool(), "Set"));
  // A fixed old time makes a later stamp visible; two stamps from the running clock could fall in
  // the same millisecond.
  exec_ok(db_, "UPDATE collections SET last_used_at_utc='2000-01-01T00:00:00.000Z'");

  EXPECT_EQ(ok(add_collection_members(pool(), c.id, {})), 0u);
  EXPECT_EQ(text_of(db_, "SELECT last_used_at_utc FROM collections"), "2000-01-01T00:00:00.000Z");

  // The second "c" in the list is skipped and not counted, so three ids give 2.
  EXPECT_EQ(ok(add_collection_members(pool(), c.id, {"c", "a", "c"})), 2u);
  EXPECT_NE(text_of(db_, "SELECT last_used_at_utc FROM collections"), "2000-01-01T00:00:00.000Z");
  // Gives c and a the same old time. They must still list as c, a, so neither the time alone nor
  // the id decides their order, and b, added afterwards, comes last.
  exec_ok(db_, "UPDATE collection_assets SET added_at_utc='2001-01-01T00:00:00.000Z'");
  EXPECT_EQ(ok(add_collection_members(pool(), c.id, {"b", "c"})), 1u);
  EXPECT_EQ(ok(list_collection_asset_ids(pool(), c.id)), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_TRUE(ok(list_collection_asset_ids(pool(), "unknown")).empty());

  // Ids that are not members are ignored, and the result counts removed rows only.
  EXPECT_EQ(ok(remove_collection_members(pool(), c.id, {"a", "zzz"})), 1u);
  EXPECT_EQ(ok(remove_collection_members(pool(), "unknown", {"b"})), 0u);
  EXPECT_EQ(ok(remove_collection_members(pool(), c.id, {})), 0u);
  EXPECT_EQ(ok(list_collection_asset_ids(pool(), c.id)), (std::vector<std::string>{"c", "b"}));

  ASSERT_TRUE(delete_collection_by_id(pool(), c.id).ok());
  // Deleting the collection takes its two remaining membership rows with it, but leaves the four
  // assets.
  EXPECT_EQ(int_of(db_, "SELECT count(*) FROM collection_assets"), 0);
  EXPECT_EQ(int_of(db_, "SELECT count(*) FROM assets"), 4);
}

TEST_F(CollectionsTest, AnUnknownAssetOrCollectionFailsTheWholeAddition) {
  add_asset("a");
  Collection c = ok(insert_collection(pool(), "Set"));
  // NULL here lets the last line of the test show that neither failed addition stamped the
  // collection.
  exec_ok(db_, "UPDATE collections SET last_used_at_utc=NULL");
  // The valid id stands first, so the empty table afterwards means that its row was undone along
  // with the failing one.
  auto r = add_collection_members(pool(), c.id, {"a", "missing"});
  EXPECT_EQ(r.ok() ? "" : r.error(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(int_of(db_, "SELECT count(*) FROM collection_assets"), 0);
  auto other = add_collection_members(pool(), "no-such-collection", {"a"});
  EXPECT_FALSE(other.ok());
  // A NULL last-used time maps to none.
  EXPECT_EQ(ok(list_collections(pool()))[0].last_used_at_utc, std::nullopt);
}

TEST_F(CollectionsTest, RemovingManyMembersRunsInChunksAsOneChange) {
  Collection c = ok(insert_collection(pool(), "Big"));
  std::vector<std::string> ids;
  exec_ok(db_, "BEGIN");
  for (int i = 0; i < 1000; ++i) {
    ids.push_back("asset-" + std::to_string(i));
    add_asset(ids.back());
  }
  // The transaction has to end before the calls through pool() need these assets.
  exec_ok(db_, "COMMIT");
  EXPECT_EQ(ok(add_collection_members(pool(), c.id, ids)), 1000u);
  EXPECT_EQ(ok(remove_collection_members(pool(), c.id, ids)), 1000u);
  EXPECT_EQ(int_of(db_, "SELECT count(*) FROM collection_assets"), 0);

  // A failure in the third chunk leaves the first two chunks' members in place.
  EXPECT_EQ(ok(add_collection_members(pool(), c.id, ids)), 1000u);
  // RAISE(ABORT) undoes only the statement that hit it and leaves an open transaction open. The
  // rows of earlier chunks come back only if the removal rolls back its whole transaction.
  exec_ok(db_,
          "CREATE TRIGGER refuse BEFORE DELETE ON collection_assets WHEN OLD.asset_id='asset-900' "
          "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto r = remove_collection_members(pool(), c.id, ids);
  EXPECT_EQ(r.ok() ? "" : r.error(), "refused");
  EXPECT_EQ(int_of(db_, "SELECT count(*) FROM collection_assets"), 1000);
}

}  // namespace
}  // namespace quillet::db
