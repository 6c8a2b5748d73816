/*
 * Checks three functions that work on metadata set drafts in memory: value equality, agency
 * default prices, and the JSON text kept for a stored set. Drafts come from one small builder and
 * stored sets are parsed from literals, so no case depends on a database or on another case.
 */
#include "db/repository/metadata_sets/values.h"

#include <gtest/gtest.h>

#include "lib/json/parse.h"
#include "lib/json/write.h"

namespace quillet::db {
namespace {

using models::AssetType;
using models::MetadataSetDraft;

// The title starts with its auto flag on, so clearing that flag in the equality test is a real
// change.
MetadataSetDraft set_named(std::string name) {
  MetadataSetDraft d;
  d.asset_id = "a";
  d.metadata_set = std::move(name);
  d.title = {true, "T"};
  d.keywords = {false, {"a", "b"}};
  return d;
}

TEST(MetadataSetValues, Equality) {
  const MetadataSetDraft base = set_named("s");
  MetadataSetDraft other_ids = base;
  other_ids.asset_id = "b";
  other_ids.metadata_set = "t";
  EXPECT_TRUE(metadata_set_values_equal(base, other_ids));

  // Every call changes a fresh copy of base, so each expectation stands for one difference alone.
  auto differs = [&](auto change) {
    MetadataSetDraft x = base;
    change(x);
    return !metadata_set_values_equal(base, x);
  };
  EXPECT_TRUE(differs([](MetadataSetDraft& x) { x.title.auto_ = false; }));
  EXPECT_TRUE(differs([](MetadataSetDraft& x) { x.title.value = "stale"; }));  // auto values still count
  EXPECT_TRUE(differs([](MetadataSetDraft& x) { x.keywords.value = {"b", "a"}; }));
  EXPECT_TRUE(differs([](MetadataSetDraft& x) { x.keywords.value = {"a", "b", ""}; }));
  // An unset value and an empty one are different; the price of 0 on the next line makes the same
  // point for numbers.
  EXPECT_TRUE(differs([](MetadataSetDraft& x) { x.country.value = ""; }));
  EXPECT_TRUE(differs([](MetadataSetDraft& x) { x.extra.price = 0; }));
  EXPECT_TRUE(differs([](MetadataSetDraft& x) { x.as_illustration.auto_ = true; }));
  EXPECT_TRUE(differs([](MetadataSetDraft& x) { x.date_taken.value = "2024"; }));
}

TEST(MetadataSetValues, StockDefaults) {
  const json::Object with_null = json::parse_json_value(R"({"licenseSRElPrice":null,"price":null})")->as_object();
  const json::Object without = json::parse_json_value(R"({"title":"x"})")->as_object();
  struct Case {
    const char* name;
    AssetType type;
    const json::Object* stored;
    std::optional<std::int64_t> sr_price, price;
  } cases[] = {
      {" Dreamstime ", AssetType::Image, nullptr, 300, std::nullopt},
      {"dreamstime", AssetType::Vector, &without, 300, std::nullopt},
      {"DREAMSTIME", AssetType::Video, nullptr, 1000, std::nullopt},
      {"dreamstime", AssetType::Unknown, nullptr, std::nullopt, std::nullopt},
      {"dreamstime", AssetType::Image, &with_null, 7, std::nullopt},  // present, even null: kept
      {"pond5", AssetType::Video, nullptr, std::nullopt, 50},
      {"pond5", AssetType::Vector, nullptr, std::nullopt, std::nullopt},
      {"pond5", AssetType::Video, &with_null, std::nullopt, std::nullopt},
      {"dt", AssetType::Image, nullptr, std::nullopt, std::nullopt},  // aliases do not count here
  };
  for (const Case& c : cases) {
    MetadataSetDraft d = set_named(c.name);
    // sr_price is both input and expectation here. The draft starts at 7 and must come back as 7,
    // not as the 300 an image would get, because the stored object has the key, even though it is
    // null.
    if (c.stored == &with_null) d.extra.license_sr_el_price = c.sr_price;
    MetadataSetDraft out = apply_stock_set_defaults(d, c.stored, c.type);
    EXPECT_EQ(out.extra.license_sr_el_price, c.sr_price) << c.name;
    EXPECT_EQ(out.extra.price, c.price) << c.name;
  }
}

TEST(MetadataSetValues, StoredTextStripsOnlyUnnamedTextFields) {
  // Only "title" is named in the overrides, so "keywords" and "description" are dropped. The "x"
  // key is no text field and stays, and the stray 3 in the list does no harm.
  const json::Value doc =
      *json::parse_json_value(R"({"title":"T","x":1,"keywords":["k"],"description":"D","quilletOverrides":["title",3]})");
  EXPECT_EQ(*stored_metadata_set_text(true, doc), R"({"title":"T","x":1,"quilletOverrides":["title",3]})");
  EXPECT_EQ(*stored_metadata_set_text(false, doc),
            R"({"title":"T","x":1,"keywords":["k"],"description":"D","quilletOverrides":["title",3]})");
  // Without an overrides array nothing is stripped, and values that are not objects pass through
  // unchanged.
  for (const char* kept : {R"({"title":"T","quilletOverrides":"title"})", R"({"title":"T"})", R"(["title"])", "5"})
    EXPECT_EQ(*stored_metadata_set_text(true, *json::parse_json_value(kept)),
              json::write_compact(*json::parse_json_value(kept)));
}

}  // namespace
}  // namespace quillet::db
