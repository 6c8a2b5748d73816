#include "ai/prompt_library/prompt_library.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/repository/definitions.h"
#include "db/repository/repository_test_support.h"
#include "lib/json/codec.h"
#include "models/automation/default_prompts.h"

namespace quillet::ai::prompt_library {
namespace {

using db::testing::ok;

class PromptLibrary : public db::testing::RepositoryFixture {
 protected:
  std::optional<std::string> stored() { return ok(db::load_rule_setting(pool(), kPromptLibraryKey)); }
  static PromptVariant variant(std::string id, std::string name, std::string text) {
    return PromptVariant{std::move(id), std::move(name), std::move(text), "t"};
  }
};

TEST_F(PromptLibrary, FirstUseMigratesOnlyTextsThatDifferFromTheBuiltIns) {
  ok(db::upsert_rule_setting(pool(), "automation_prompt_photo", default_photo_prompt()));
  ok(db::upsert_rule_setting(pool(), "getty_keyword_settings_v4", R"({"finalPrompt":"My final\r\nprompt"})"));
  auto slots = ok(export_prompt_library(services()));
  ASSERT_EQ(slots.size(), 8u);
  EXPECT_TRUE(slots[0].variants.empty()) << "a copy of the built-in photo prompt";
  ASSERT_EQ(slots[3].variants.size(), 1u);
  EXPECT_EQ(slots[3].slot, "getty.final");
  EXPECT_EQ(slots[3].variants[0].text, "My final\nprompt");
  EXPECT_EQ(slots[3].variants[0].name, "");
  EXPECT_EQ(slots[3].active_id, slots[3].variants[0].id);
  EXPECT_TRUE(stored()) << "the migrated library is saved at once";
}

TEST_F(PromptLibrary, ImportMergesOrReplacesAndWarnsOnce) {
  ok(db::upsert_rule_setting(pool(), kPromptLibraryKey, R"({"version":1,"slots":{}})"));
  std::vector<PortablePromptSlot> slots{
      {"metadata.photo", {variant(" a ", " A ", "text a"), variant("b", "B", "  "), variant(" a ", "dup", "x")}, "a"},
      {"people.detect", {variant("c", "C", "c")}, std::nullopt},
      {"foo", {}, std::nullopt}};
  const std::string before = *stored();
  auto preview = ok(import_prompt_library(services(), slots, false, false));
  EXPECT_EQ(stored(), before) << "a dry run saves nothing";
  EXPECT_EQ(preview.imported, 1u);
  EXPECT_EQ(preview.warnings, (std::vector<std::string>{"promptLibrary.importWarnings.invalidVariant",
                                                        "promptLibrary.importWarnings.unknownSlot"}));

  auto applied = ok(import_prompt_library(services(), slots, false, true));
  EXPECT_EQ(applied.imported, 1u);
  auto exported = ok(export_prompt_library(services()));
  ASSERT_EQ(exported[0].variants.size(), 1u);
  EXPECT_EQ(exported[0].variants[0].id, "a") << "trimmed";
  EXPECT_EQ(exported[0].active_id, "a");

  // The same id, name and text again: neither imported nor updated.
  auto same = ok(import_prompt_library(services(), {{"metadata.photo", {variant("a", "A", "text a")}, "a"}}, false, true));
  EXPECT_EQ(same.imported + same.updated, 0u);
  auto changed = ok(import_prompt_library(services(), {{"metadata.photo", {variant("a", "A", "new")}, std::nullopt}},
                                          false, true));
  EXPECT_EQ(changed.updated, 1u);

  std::vector<PromptVariant> many;
  for (int i = 0; i < 35; ++i) many.push_back(variant("v" + std::to_string(i), "", "t" + std::to_string(i)));
  auto replaced = ok(import_prompt_library(services(), {{"metadata.photo", many, std::nullopt}}, true, true));
  EXPECT_EQ(replaced.imported, 30u);
  EXPECT_EQ(replaced.warnings, std::vector<std::string>{"promptLibrary.importWarnings.variantLimit"});
  exported = ok(export_prompt_library(services()));
  EXPECT_EQ(exported[0].variants.size(), 30u);
  EXPECT_EQ(exported[0].active_id, std::nullopt) << "replacing clears the active variant";
}

}  // namespace
}  // namespace quillet::ai::prompt_library
