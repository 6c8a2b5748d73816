// One round trip through each definition and collection command as the front end
// calls it: arguments by key, the result as JSON text, errors as their text.

#include <gtest/gtest.h>

#include "commands/command_test_support.h"
#include "db/repository/repository_test_support.h"
#include "lib/json/value.h"

namespace quillet::db {
namespace {

using namespace quillet::db::testing;

using CatalogCommandsTest = quillet::testing::CommandFixture<RepositoryFixture>;

TEST_F(CatalogCommandsTest, DefinitionLists) {
  // The NULL colour makes the next check cover how a missing value is sent: as an explicit null,
  // with the key kept.
  exec_ok(db_, "INSERT INTO metadata_set_definitions(name,title,color) VALUES('s','Set',NULL)");
  // Compared as text, so key order counts too, and a second definition in the table would fail it.
  EXPECT_EQ(*call("get_metadata_set_definitions"), R"([{"name":"s","title":"Set","color":null}])");
  json::Value stocks = ok_value(call("get_stock_definitions"));
  ASSERT_TRUE(stocks.is_array());
  // This test adds no stock definitions, so all 17 are there beforehand; the next check fixes
  // which comes first.
  EXPECT_EQ(stocks.as_array().size(), 17u);
  EXPECT_EQ(stocks.as_array()[0].find("name")->as_string(), "shutterstock");
  EXPECT_TRUE(stocks.as_array()[0].find("builtIn")->as_bool());
}

TEST_F(CatalogCommandsTest, CollectionRoundTrip) {
  add_asset("a1");
  // The padded title shows how the name is derived: " Trip " gives "trip", trimmed and in lower
  // case.
  json::Value created = ok_value(call("create_collection", R"({"title":" Trip "})"));
  const std::string id = created.find("id")->as_string();
  EXPECT_EQ(created.find("name")->as_string(), "trip");
  EXPECT_EQ(*created.find("lastUsedAtUtc"), *created.find("createdAtUtc"));

  // A rename changes the title alone; the name stays "trip" as first derived.
  json::Value renamed = ok_value(call("rename_collection", R"({"id":")" + id + R"(","title":"Journey"})"));
  EXPECT_EQ(renamed.find("title")->as_string(), "Journey");
  EXPECT_EQ(renamed.find("name")->as_string(), "trip");

  // Adding and removing take the same arguments, so the row count goes to 1 and back to 0.
  const std::string members = R"({"collectionId":")" + id + R"(","assetIds":["a1"]})";
  EXPECT_EQ(*call("add_assets_to_collection", members), "null");
  EXPECT_EQ(int_of(db_, "SELECT count(*) FROM collection_assets"), 1);
  EXPECT_EQ(*call("remove_assets_from_collection", members), "null");
  EXPECT_EQ(int_of(db_, "SELECT count(*) FROM collection_assets"), 0);

  // The collection has lost its only member by now and must still be listed, under its new title.
  json::Value list = ok_value(call("list_collections"));
  ASSERT_EQ(list.as_array().size(), 1u);
  EXPECT_EQ(*list.as_array()[0].find("id"), *renamed.find("id"));
  EXPECT_EQ(*list.as_array()[0].find("title"), *renamed.find("title"));

  EXPECT_EQ(*call("delete_collection", R"({"id":")" + id + R"("})"), "null");
  auto again = call("delete_collection", R"({"id":")" + id + R"("})");
  // An unexpected success becomes "" here, which fails the comparison without asking a good result
  // for its error.
  EXPECT_EQ(again.ok() ? "" : again.error(), "quillet:collectionNotFound");
  auto missing = call("create_collection");
  EXPECT_FALSE(missing.ok());
}

}  // namespace
}  // namespace quillet::db
