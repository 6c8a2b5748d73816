/*
 * Checks the lookups that map outside names to the program's own: file extensions to media kinds,
 * stock names and aliases to a canonical name, and release asset ids to ids of the catalog. Alias
 * keys are trimmed and lower-cased both when the map is built and when it is asked. Release ids go
 * through a lookup function supplied by the caller, whose failure ends the whole call.
 */
#include "models/sidecar/stock_aliases.h"

#include <gtest/gtest.h>

#include "lib/json/parse.h"

namespace quillet::models {
namespace {

StockDefinition stock(std::string name, std::string subject, std::vector<std::string> aliases) {
  StockDefinition d;
  d.name = std::move(name);
  d.current_subject = std::move(subject);
  d.aliases = std::move(aliases);
  return d;
}

TEST(StockAliases, MediaKinds) {
  // Extensions match in any case, but only listed ones count, so jpe is none although jpeg is an
  // image. "/a/.jpg" is a hidden file name without an extension, and a byte that is not valid
  // UTF-8 gives none instead of failing.
  struct Case {
    const char* path;
    MediaKind kind;
  } cases[] = {
      {"/a/IMG.JPG", MediaKind::Image}, {"/a/b.jpeg", MediaKind::Image}, {"/a/b.TiFf", MediaKind::Image},
      {"/a/b.webm", MediaKind::Video},  {"/a/b.M4V", MediaKind::Video},  {"/a/b.eps", MediaKind::Vector},
      {"/a/b.svg", MediaKind::Vector},  {"/a/b.jpe", MediaKind::None},   {"/a/b.gif", MediaKind::None},
      {"/a/b.heic", MediaKind::None},   {"/a/b", MediaKind::None},       {"/a/.jpg", MediaKind::None},
      {"/a/b.\xFFpg", MediaKind::None},
  };
  for (const Case& c : cases) EXPECT_EQ(media_kind_from_extension(c.path), c.kind) << c.path;
  EXPECT_EQ(asset_type_of_media_kind(MediaKind::Video), AssetType::Video);
  EXPECT_EQ(asset_type_of_media_kind(MediaKind::None), AssetType::Unknown);
}

TEST(StockAliases, LaterDefinitionTakesASharedKey) {
  // "Fotolia" and "FOTOLIA " both become the key "fotolia", and the later definition takes it, so
  // the order of the list matters. The blank alias and the empty subject must add no key, or an
  // empty name would resolve to a stock.
  const StockAliasMap map = build_stock_alias_map({
      stock("adobestock", "adobe", {"Fotolia", " "}),
      stock("other", "", {"FOTOLIA "}),
  });
  EXPECT_EQ(canonical_stock_name(map, "fotolia"), "other");
  EXPECT_EQ(canonical_stock_name(map, "  ADOBE  "), "adobestock");
  EXPECT_EQ(canonical_stock_name(map, " AdobeStock\t"), "adobestock");
  EXPECT_EQ(canonical_stock_name(map, " Pond5 "), " Pond5 ");  // unknown: unchanged, blanks included
  EXPECT_FALSE(map.contains(""));
  // Full Unicode lower-casing of keys and looked-up texts.
  const StockAliasMap greek = build_stock_alias_map({stock("sigma", "ΣΤΟΚ", {})});
  EXPECT_EQ(canonical_stock_name(greek, "στοκ"), "sigma");
}

TEST(StockAliases, UuidBeforeColon) {
  const std::string u = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  EXPECT_EQ(parse_uuid_before_colon(" " + u + " "), u);
  // Cutting at the last colon leaves the UUID with ":acc" still attached, which is not a UUID.
  EXPECT_EQ(parse_uuid_before_colon(u + ":acc:more"), std::nullopt);  // only before the last colon
  EXPECT_EQ(parse_uuid_before_colon(u + ": acc"), u);
  EXPECT_EQ(parse_uuid_before_colon(" " + u + " :acc"), u);
  EXPECT_EQ(parse_uuid_before_colon("acc:" + u), std::nullopt);
  EXPECT_EQ(parse_uuid_before_colon("  "), std::nullopt);
  EXPECT_EQ(parse_uuid_before_colon("nothing"), std::nullopt);
}

TEST(StockAliases, ReleaseAssetIds) {
  const std::string u = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  CommonMetadata common;
  for (std::string text : {R"({"assetId":")" + u + R"("})",                    // a UUID: untouched, not looked up
                           std::string(R"({"assetId":"ims-7"})"),              // an ImStocker id of the catalog
                           R"({"assetId":")" + u + R"(:account"})",            // UUID, colon, account
                           R"({"assetId":"account:)" + u + R"("})",            // left as it is
                           R"({"assetId":" )" + u + R"( "})",                  // padded: trimmed at the last step
                           std::string(R"({"assetId":5})"), std::string(R"("text")"), std::string("{}")})
    common.releases.push_back(*json::parse_json_value(text));
  std::vector<std::string> asked;
  auto find = [&](std::string_view id) -> Result<std::optional<std::string>> {
    asked.emplace_back(id);
    // Also answers for the bare UUID, so looking up the first entry would turn it into "catalog-7"
    // and show in the result.
    if (id == "ims-7" || id == u) return std::optional<std::string>("catalog-7");
    return std::optional<std::string>();
  };
  auto resolved = resolve_release_asset_ids(common, find);
  ASSERT_TRUE(resolved.ok()) << resolved.error();
  std::vector<std::string> ids;
  for (const json::Value& r : resolved->releases) {
    const json::Value* id = r.find("assetId");
    // Entries without a string id become "-", which keeps the list aligned with the eight inputs.
    ids.push_back(id && id->is_string() ? id->as_string() : "-");
  }
  EXPECT_EQ(ids, (std::vector<std::string>{u, "catalog-7", u, "account:" + u, u, "-", "-", "-"}));
  // The four lookups are "ims-7", the two ids with an account and the padded one, each with its
  // full text. The plain UUID and the three entries without a string id cause none.
  EXPECT_EQ(asked.size(), 4u);

  // A failed lookup must not pass for "not found": its error comes back unchanged.
  auto failing = [](std::string_view) -> Result<std::optional<std::string>> { return fail("database is locked"); };
  auto failed = resolve_release_asset_ids(common, failing);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "database is locked");
}

}  // namespace
}  // namespace quillet::models
