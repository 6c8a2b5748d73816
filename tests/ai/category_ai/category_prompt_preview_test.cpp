/*
 * Checks what preview_category_prompt shows for each source: no text for the browser, a built-in
 * sample when no asset is given, and otherwise the asset's metadata, with a draft winning over
 * committed values. Expected texts are built with category_prompt_text from literal fields, so
 * these tests pin the choice of input rather than the wording of the prompt.
 */
#include "ai/category_ai/category_prompt_preview.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai/category_ai/category_prompt.h"
#include "db/repository/metadata/committed.h"
#include "db/repository/metadata/drafts.h"
#include "db/repository/metadata/metadata_test_support.h"

namespace quillet::ai::category_ai {
namespace {

using db::testing::meta;
using Notes = std::vector<std::string>;

class CategoryPromptPreviewTest : public db::testing::MetadataFixture {
 protected:
  Result<CategoryPromptPreview> preview(std::string_view transport, std::optional<std::string> asset,
                                        std::optional<LocalAiSettings> local = std::nullopt) {
    // The parsed transport is dereferenced unchecked, so a test must pass a name that
    // parse_ai_transport knows.
    return preview_category_prompt(pool(), *parse_ai_transport(transport), asset, local);
  }
  static std::string prompt_for(std::string_view title, std::string_view description,
                                const std::vector<std::string>& keywords,
                                const std::optional<LocalAiSettings>& local = std::nullopt) {
    return category_prompt_text(title, description, keywords, local).value();
  }
};

TEST_F(CategoryPromptPreviewTest, BrowserShowsNothingAndReadsNothing) {
  // A catalog that cannot be read: any load would fail.
  db::testing::exec_ok(db_, "DROP TABLE metadata_drafts");
  for (std::optional<std::string> asset : {std::optional<std::string>(), std::optional<std::string>("a")}) {
    auto got = preview("browser", asset);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_TRUE(got->parts.empty());
    EXPECT_EQ(got->notes, Notes{"transportUnsupported"});
  }
  // The control for the loop above: the same asset fails on the api transport, which proves that
  // the dropped table does break a load and that the browser path made none.
  EXPECT_FALSE(preview("api", "a").ok());
}

TEST_F(CategoryPromptPreviewTest, SampleOrTheAssetsEffectiveMetadataIsShown) {
  auto sample = preview("api", std::nullopt);
  ASSERT_TRUE(sample.ok()) << sample.error();
  ASSERT_EQ(sample->parts.size(), 1u);
  EXPECT_EQ(sample->parts[0].kind, "text");
  EXPECT_EQ(sample->parts[0].text,
            prompt_for("Red vintage bicycle leaning against an old brick wall",
                       "A red vintage bicycle stands against a weathered brick wall on an empty street.",
                       {"bicycle", "red", "vintage", "brick wall"}));
  EXPECT_EQ(sample->notes, (Notes{"sampleFile", "categoriesTextOnly"}));

  add_asset("a");
  db::CommittedKeywordsRevision revision;
  // The committed row and the draft differ only in their title, so the title in the prompt tells
  // which of them was used.
  ASSERT_TRUE(db::write_committed_metadata(db_, meta("a", "Committed", "Desc", {"sky"}), revision).ok());
  ASSERT_TRUE(db::store_metadata_draft(pool(), meta("a", "Draft title", "Desc", {"sky"})).ok());
  LocalAiSettings lmstudio{"lmstudio", "http://127.0.0.1:1234/v1", "m", 1, "on"};
  auto local = preview("local", "a", lmstudio);
  ASSERT_TRUE(local.ok()) << local.error();
  ASSERT_EQ(local->parts.size(), 1u);
  EXPECT_EQ(local->parts[0].text, prompt_for("Draft title", "Desc", {"sky"}, lmstudio));
  // These settings put the answer schema into the text itself, so it ends with the schema's last
  // key and not with the asset's JSON.
  EXPECT_TRUE(local->parts[0].text.ends_with("\"additionalProperties\":false}"));
  EXPECT_EQ(local->notes, Notes{"categoriesTextOnly"});

  // An id the catalog does not hold is no error: the prompt is built from empty fields, without
  // falling back to the sample.
  auto unknown = preview("api", "nobody");
  ASSERT_TRUE(unknown.ok()) << unknown.error();
  EXPECT_EQ(unknown->parts[0].text, prompt_for("", "", {}));
  EXPECT_TRUE(unknown->parts[0].text.ends_with(R"({"title":"","description":"","keywords":[]})"));
}

}  // namespace
}  // namespace quillet::ai::category_ai
