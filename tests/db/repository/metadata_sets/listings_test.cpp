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

class MetadataSetListingsTest : public RepositoryFixture {
 protected:
  void stored(const std::string& id, const std::string& set, const std::string& blob) {
    Status st = db_.execute("INSERT INTO asset_metadata_sets(asset_id, metadata_set, json_blob) VALUES(?1, ?2, ?3)",
                            id, set, blob);
    ASSERT_TRUE(st.ok()) << st.error();
  }
  void draft(const std::string& id, const std::string& set, const std::string& fields) {
    Status st = db_.execute("INSERT INTO metadata_set_drafts(asset_id, metadata_set, fields_json) VALUES(?1, ?2, ?3)",
                            id, set, fields);
    ASSERT_TRUE(st.ok()) << st.error();
  }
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
  stored("a", "", R"({"title":"primary"})");                                // the primary set never counts
  stored("a", "overrides-empty", R"({"title":"T","quilletOverrides":[]})");   // no
  stored("a", "legacy", R"({"title":"T"})");                                  // yes
  stored("a", "keywords-listed", R"({"keywords":[],"quilletOverrides":["keywords"]})");  // yes
  stored("a", "not-json", "nope");                                            // no
  stored("b", "judged-by-draft", R"({"title":"T"})");                         // the draft says no
  draft("b", "judged-by-draft", draft_text(true, false));                     // only the country is explicit
  draft("b", "explicit-title", draft_text(false, true));                      // yes
  draft("c", "unreadable", "{");                                              // yes: a pending change
  stored("d", "zz-other-asset", R"({"title":"T"})");                          // not selected

  EXPECT_EQ(ok(list_changed_metadata_set_names(pool(), {"b", "a", "c", "a"})),
            (std::vector<std::string>{"explicit-title", "keywords-listed", "legacy", "unreadable"}));
  EXPECT_EQ(ok(list_changed_metadata_set_names(pool(), {"b"})), (std::vector<std::string>{"explicit-title"}));
  EXPECT_TRUE(ok(list_changed_metadata_set_names(pool(), {})).empty());
}

TEST_F(MetadataSetListingsTest, DraftKeys) {
  exec_ok(db_, "BEGIN");
  std::vector<std::string> ids;
  for (int i = 0; i < 401; ++i) {
    ids.push_back(fmt::format("a{:03}", i));
    add_asset(ids.back());
    draft(ids.back(), "s", "{}");
  }
  exec_ok(db_, "COMMIT");
  EXPECT_EQ(ok(list_metadata_set_draft_keys(pool(), {})).size(), 401u);
  auto some = ok(list_metadata_set_draft_keys(pool(), ids));
  ASSERT_EQ(some.size(), 401u);
  EXPECT_EQ(some.back(), (std::pair<std::string, std::string>{"a400", "s"}));
  EXPECT_TRUE(ok(list_metadata_set_draft_keys(pool(), {"zz"})).empty());
}

TEST_F(MetadataSetListingsTest, StoredSetMapOfOneAsset) {
  add_asset("a");
  stored("a", "b", R"({"x":1})");
  stored("a", "a", "not json");
  stored("a", "", "[1, 2]");
  auto map = ok(load_asset_metadata_set_map(pool(), "a"));
  std::vector<std::string> lines;
  for (const auto& [name, value] : map) lines.push_back(name + "=" + json::write_compact(value));
  EXPECT_EQ(lines, (std::vector<std::string>{"=[1,2]", "a={}", "b={\"x\":1}"}));
  EXPECT_TRUE(ok(load_asset_metadata_set_map(pool(), "nobody")).empty());
}

}  // namespace
}  // namespace quillet::db
