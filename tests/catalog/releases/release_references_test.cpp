// The small list rules behind attaching and detaching releases.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "catalog/releases/releases.h"

namespace quillet::catalog::releases {
namespace {

std::vector<json::Value> list_of(const std::string& text) { return json::parse_json_value(text)->as_array(); }
// Comparing compact text also covers the order of entries and members and shows that the entries
// kept are unchanged.
std::string text_of(const std::vector<json::Value>& list) { return json::write_compact(json::Value(list)); }

TEST(ReleaseReferencesTest, RemoveMatchesOnlyTextIdsExactly) {
  struct Case {
    std::string before, id, after;
  };
  // All objects with the matching assetId go, whatever else they hold, so the first row loses both
  // its first and last entry. A bare string, a numeric id or another member name is not a
  // reference and stays in place.
  const std::vector<Case> cases = {
      {R"([{"assetId":"r"},{"assetId":"x"},{"assetId":"r","title":"t"}])", "r", R"([{"assetId":"x"}])"},
      {R"([{"assetId":"R"},{"assetId":" r"}])", "r", R"([{"assetId":"R"},{"assetId":" r"}])"},  // exact text only
      {R"(["r",{"assetId":1},{"id":"r"},null])", "r", R"(["r",{"assetId":1},{"id":"r"},null])"},  // never match
      {"[]", "r", "[]"},
  };
  for (const Case& c : cases) {
    std::vector<json::Value> list = list_of(c.before);
    remove_release_references(list, c.id);
    EXPECT_EQ(text_of(list), c.after) << c.before;
  }
}

TEST(ReleaseReferencesTest, AddAppendsOnlyWhenTheIdIsMissing) {
  const json::Value ref = *json::parse_json_value(R"({"assetId":"r","title":"T","name":"T"})");
  // The bare string "r" does not count as a reference, so the new one is still appended, at the
  // end.
  std::vector<json::Value> list = list_of(R"(["r",{"assetId":"x"}])");
  add_release_reference(list, ref, "r");
  EXPECT_EQ(text_of(list), R"(["r",{"assetId":"x"},{"assetId":"r","title":"T","name":"T"}])");
  // An existing reference is kept as it is, old title included, not refreshed from the new one.
  list = list_of(R"([{"assetId":"r","title":"old"}])");
  add_release_reference(list, ref, "r");
  EXPECT_EQ(text_of(list), R"([{"assetId":"r","title":"old"}])");
}

TEST(ReleaseReferencesTest, TitleFallsBackToTheFileName) {
  models::Asset asset;
  asset.file_name = "form.jpg";
  struct Case {
    std::string title, text;
  };
  // Unicode white space such as U+3000 is trimmed as well, and a title with nothing else in it
  // gives way to the file name.
  for (const Case& c : {Case{" Jane\t", "Jane"}, Case{"\u3000Jane Doe\u00a0", "Jane Doe"}, Case{"", "form.jpg"},
                        Case{" \u2003 ", "form.jpg"}}) {
    EXPECT_EQ(trimmed_or_fallback_text(models::AssetMetadata{"id", c.title, "", {}}, asset), c.text) << c.title;
  }
}

TEST(ReleaseReferencesTest, FoldersAreDistinctParentsInFirstOrder) {
  auto item = [](std::string path) { return db::ReleaseAssetItem{"id", {}, "t", std::move(path), {}}; };
  // "/b" is listed once, at its first place, and "bare.jpg" has no parent folder, so it adds
  // nothing.
  EXPECT_EQ(collect_release_folders({item("/b/x.jpg"), item("/a/y.jpg"), item("/b/z.jpg"), item("bare.jpg")}),
            (std::vector<std::filesystem::path>{"/b", "/a"}));
}

}  // namespace
}  // namespace quillet::catalog::releases
