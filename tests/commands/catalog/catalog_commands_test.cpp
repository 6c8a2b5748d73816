// One round trip through each definition and collection command as the front end
// calls it: arguments by key, the result as JSON text, errors as their text.

#include <gtest/gtest.h>
#include <unistd.h>

#include "db/repository/repository_test_support.h"
#include "lib/json/parse.h"
#include "shell/dispatch.h"
#include "shell/host.h"

namespace quillet::db {
namespace {

using namespace quillet::db::testing;

class CatalogCommandsTest : public RepositoryFixture {
 protected:
  void SetUp() override {
    RepositoryFixture::SetUp();
    ASSERT_EQ(::pipe(in_), 0);
    ASSERT_EQ(::pipe(out_), 0);
    host_ = std::make_unique<shell::Host>(in_[0], out_[1]);
    app_ = std::make_unique<shell::App>(*host_, services());
  }
  void TearDown() override {
    app_.reset();
    host_.reset();
    for (int fd : {in_[0], in_[1], out_[0], out_[1]}) ::close(fd);
    RepositoryFixture::TearDown();
  }
  shell::Reply call(std::string_view name, std::string_view args = "{}") {
    const shell::CommandSpec* spec = shell::find_command(name);
    EXPECT_NE(spec, nullptr) << name;
    if (!spec) return Error{"no command"};
    EXPECT_EQ(spec->mode, shell::Mode::blocking) << name;
    return spec->run(*app_, *json::parse_json_value(args));
  }
  json::Value ok_value(shell::Reply r) {
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? *json::parse_json_value(*r) : json::Value();
  }

  int in_[2]{}, out_[2]{};
  std::unique_ptr<shell::Host> host_;
  std::unique_ptr<shell::App> app_;
};

TEST_F(CatalogCommandsTest, DefinitionLists) {
  exec_ok(db_, "INSERT INTO metadata_set_definitions(name,title,color) VALUES('s','Set',NULL)");
  EXPECT_EQ(*call("get_metadata_set_definitions"), R"([{"name":"s","title":"Set","color":null}])");
  json::Value stocks = ok_value(call("get_stock_definitions"));
  ASSERT_TRUE(stocks.is_array());
  EXPECT_EQ(stocks.as_array().size(), 17u);
  EXPECT_EQ(stocks.as_array()[0].find("name")->as_string(), "shutterstock");
  EXPECT_TRUE(stocks.as_array()[0].find("builtIn")->as_bool());
}

TEST_F(CatalogCommandsTest, CollectionRoundTrip) {
  add_asset("a1");
  json::Value created = ok_value(call("create_collection", R"({"title":" Trip "})"));
  const std::string id = created.find("id")->as_string();
  EXPECT_EQ(created.find("name")->as_string(), "trip");
  EXPECT_EQ(*created.find("lastUsedAtUtc"), *created.find("createdAtUtc"));

  json::Value renamed = ok_value(call("rename_collection", R"({"id":")" + id + R"(","title":"Journey"})"));
  EXPECT_EQ(renamed.find("title")->as_string(), "Journey");
  EXPECT_EQ(renamed.find("name")->as_string(), "trip");

  const std::string members = R"({"collectionId":")" + id + R"(","assetIds":["a1"]})";
  EXPECT_EQ(*call("add_assets_to_collection", members), "null");
  EXPECT_EQ(int_of(db_, "SELECT count(*) FROM collection_assets"), 1);
  EXPECT_EQ(*call("remove_assets_from_collection", members), "null");
  EXPECT_EQ(int_of(db_, "SELECT count(*) FROM collection_assets"), 0);

  json::Value list = ok_value(call("list_collections"));
  ASSERT_EQ(list.as_array().size(), 1u);
  EXPECT_EQ(*list.as_array()[0].find("id"), *renamed.find("id"));
  EXPECT_EQ(*list.as_array()[0].find("title"), *renamed.find("title"));

  EXPECT_EQ(*call("delete_collection", R"({"id":")" + id + R"("})"), "null");
  auto again = call("delete_collection", R"({"id":")" + id + R"("})");
  EXPECT_EQ(again.ok() ? "" : again.error(), "quillet:collectionNotFound");
  auto missing = call("create_collection");
  EXPECT_FALSE(missing.ok());
}

}  // namespace
}  // namespace quillet::db
