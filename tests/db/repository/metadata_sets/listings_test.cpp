#include "db/repository/metadata_sets/listings.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db/repository/metadata/metadata_test_support.h"
#include "lib/json/codec.h"
#include "lib/json/write.h"
#include "models/catalog/metadata_set_draft.h"

namespace quillet::db {
namespace {

using namespace quillet::db::testing;

class MetadataSetListingsTest : public MetadataFixture {
 protected:
  static std::string draft_text(bool title_auto, bool country_auto) {
    models::MetadataSetDraft d;
    d.title.auto_ = title_auto;
    d.description.auto_ = true;
    d.keywords.auto_ = true;
    d.country = {country_auto, "NO"};
    return json::to_json(d);
  }
};

TEST_F(MetadataSetListingsTest, ChangedSetNames) {
  for (const char* id : {"a", "b", "c", "d"}) add_asset(id);
  // The primary set never counts.
  stored_set("a", "", R"({"title":"primary"})");
  // Stored sets: by their override list, or without one by any text they hold.
  stored_set("a", "overrides-empty", R"({"title":"T","quilletOverrides":[]})");
  stored_set("a", "legacy", R"({"title":"T"})");
  stored_set("a", "keywords-listed", R"({"keywords":[],"quilletOverrides":["keywords"]})");
  stored_set("a", "not-json", "nope");
  // A set with a draft is judged by the draft alone: here only its country is explicit.
  stored_set("b", "judged-by-draft", R"({"title":"T"})");
  set_draft_row("b", "judged-by-draft", draft_text(true, false));
  set_draft_row("b", "explicit-title", draft_text(false, true));
  // A draft that does not read is still a pending change.
  set_draft_row("c", "unreadable", "{");
  // Not among the selected assets.
  stored_set("d", "zz-other-asset", R"({"title":"T"})");

  EXPECT_EQ(ok(list_changed_metadata_set_names(pool(), {"b", "a", "c", "a"})),
            (std::vector<std::string>{"explicit-title", "keywords-listed", "legacy", "unreadable"}));
  EXPECT_EQ(ok(list_changed_metadata_set_names(pool(), {"b"})), (std::vector<std::string>{"explicit-title"}));
  EXPECT_TRUE(ok(list_changed_metadata_set_names(pool(), {})).empty());
}

TEST_F(MetadataSetListingsTest, DraftKeys) {
  const std::vector<std::string> ids =
      add_assets(401, "a", [&](const std::string& id, int) { set_draft_row(id, "s", "{}"); });
  EXPECT_EQ(ok(list_metadata_set_draft_keys(pool(), {})).size(), 401u);
  auto some = ok(list_metadata_set_draft_keys(pool(), ids));
  ASSERT_EQ(some.size(), 401u);
  EXPECT_EQ(some.back(), (std::pair<std::string, std::string>{"a400", "s"}));
  EXPECT_TRUE(ok(list_metadata_set_draft_keys(pool(), {"zz"})).empty());
}

TEST_F(MetadataSetListingsTest, StoredSetMapOfOneAsset) {
  add_asset("a");
  stored_set("a", "b", R"({"x":1})");
  stored_set("a", "a", "not json");
  stored_set("a", "", "[1, 2]");
  auto map = ok(load_asset_metadata_set_map(pool(), "a"));
  std::vector<std::string> lines;
  for (const auto& [name, value] : map) lines.push_back(name + "=" + json::write_compact(value));
  EXPECT_EQ(lines, (std::vector<std::string>{"=[1,2]", "a={}", "b={\"x\":1}"}));
  EXPECT_TRUE(ok(load_asset_metadata_set_map(pool(), "nobody")).empty());
}

}  // namespace
}  // namespace quillet::db
