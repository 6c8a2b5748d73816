// The prompt commands as the front end calls them, over a real catalog.

#include <gtest/gtest.h>

#include <string>

#include "commands/command_test_support.h"
#include "db/repository/definitions.h"
#include "db/repository/repository_test_support.h"
#include "lib/json/codec.h"
#include "models/automation/default_prompts.h"
#include "models/automation/prompts.h"

namespace quillet {
namespace {

using db::testing::ok;

// The one code expected for every refusal below: a variant past the thirtieth, a slot that cannot
// be edited, an id already deleted and an over-long text.
constexpr std::string_view kInvalid = "quillet:automationPromptInvalid";

class PromptCommands : public testing::CommandFixture<db::testing::RepositoryFixture> {
 protected:
  // A reply that cannot be read fails the test but does not stop it, so the caller still gets a
  // view; check the size of `slots` before indexing where that matters.
  PromptLibraryView library(shell::Reply reply) {
    PromptLibraryView view;
    EXPECT_TRUE(json::read(ok_value(std::move(reply)), view).ok());
    return view;
  }
  // Reads the saved JSON straight from the settings, bypassing the commands, so a test can tell
  // what was stored from what was answered.
  std::optional<std::string> stored() { return ok(db::load_rule_setting(pool(), "prompt_library_v1")); }
};

TEST_F(PromptCommands, FirstReadBuildsTheLibraryFromTheEarlierPhotoPrompt) {
  // Must come before the first get_prompt_library, because that read builds the library from this
  // key.
  ok(db::upsert_rule_setting(pool(), "automation_prompt_photo", "My own photo prompt"));
  const PromptLibraryView view = library(call("get_prompt_library"));
  // Asserted rather than expected, as the lines below index up to slot 9.
  ASSERT_EQ(view.slots.size(), 10u);
  EXPECT_EQ(view.slots[8].slot, "categories.classify");
  EXPECT_EQ(view.slots[9].slot, "people.detect");
  EXPECT_FALSE(view.slots[8].editable);
  EXPECT_FALSE(view.slots[9].editable);
  ASSERT_EQ(view.slots[0].variants.size(), 1u);
  EXPECT_EQ(view.slots[0].variants[0].name, "");
  // The carried-over text becomes an unnamed variant and is already the active one.
  EXPECT_EQ(view.slots[0].active_id, view.slots[0].variants[0].id);

  const json::Value prompts = ok_value(call("get_automation_prompts"));
  EXPECT_EQ(prompts.find("photo")->as_string(), "My own photo prompt");
  EXPECT_EQ(prompts.find("video")->as_string(), default_video_prompt());
}

TEST_F(PromptCommands, FreshProfileStoresAnEmptyLibrary) {
  // Kept as raw text, since parsing it would hide the order of the members.
  const shell::Reply reply = call("get_prompt_library");
  ASSERT_TRUE(reply.ok());
  // Members in the front end's order.
  EXPECT_TRUE((*reply).starts_with(R"({"slots":[{"slot":"metadata.photo","builtin":")")) << (*reply).substr(0, 80);
  EXPECT_NE((*reply).find(R"(,"maxChars":20000,"editable":true,"variants":[],"activeId":null})"), std::string::npos);
  // The read itself stores the library. Slots without variants appear in the reply but are left
  // out of the stored map.
  EXPECT_EQ(stored(), R"({"version":1,"slots":{}})");
}

TEST_F(PromptCommands, VariantsUpToThirtyAndDeletingTheActiveOne) {
  // `id` may be absent or null.
  PromptLibraryView view = library(
      call("save_prompt_variant", R"({"slot":"metadata.video","name":"First","text":"one","activate":true})"));
  const std::string first = view.slots[1].variants.at(0).id;
  // Twenty-nine more after "First" make thirty. None is activated, so "First" stays active for the
  // deletion below.
  for (int i = 1; i < 30; ++i)
    view = library(call("save_prompt_variant", R"({"slot":"metadata.video","id":null,"name":"","text":"t)" +
                                                   std::to_string(i) + R"(","activate":false})"));
  ASSERT_EQ(view.slots[1].variants.size(), 30u);
  EXPECT_EQ(error_of(call("save_prompt_variant",
                          R"({"slot":"metadata.video","id":null,"name":"","text":"31st","activate":true})")),
            kInvalid);
  // This slot holds no variants, so the refusal comes from the slot and not from the limit.
  EXPECT_EQ(error_of(call("save_prompt_variant",
                          R"({"slot":"people.detect","name":"","text":"x","activate":true})")),
            kInvalid);

  view = library(call("delete_prompt_variant", R"({"slot":"metadata.video","id":")" + first + R"("})"));
  // Deleting the active variant leaves none active; no other variant takes its place.
  EXPECT_EQ(view.slots[1].active_id, std::nullopt);
  EXPECT_EQ(view.slots[1].variants.size(), 29u);
  EXPECT_NE(stored()->find(R"("metadata.video":{"variants":[)"), std::string::npos);
  EXPECT_NE(stored()->find(R"("activeId":null)"), std::string::npos);
  // With no active variant the prompt falls back to the default, although 29 variants remain.
  EXPECT_EQ(ok_value(call("get_automation_prompts")).find("video")->as_string(), default_video_prompt());
  EXPECT_EQ(error_of(call("delete_prompt_variant", R"({"slot":"metadata.video","id":")" + first + R"("})")),
            kInvalid);

  const std::string second = view.slots[1].variants.at(0).id;
  view = library(call("set_active_prompt_variant", R"({"slot":"metadata.video","id":")" + second + R"("})"));
  EXPECT_EQ(view.slots[1].active_id, second);
  // Leaving out the id clears the active choice instead of being refused.
  view = library(call("set_active_prompt_variant", R"({"slot":"metadata.video"})"));
  EXPECT_EQ(view.slots[1].active_id, std::nullopt);
}

TEST_F(PromptCommands, SaveAutomationPromptsRefusesOverLongTexts) {
  // One character over the limit of 20000.
  EXPECT_EQ(error_of(call("save_automation_prompts",
                          R"({"prompts":{"photo":")" + std::string(20001, 'p') + R"(","video":""}})")),
            kInvalid);
  EXPECT_EQ(ok(db::load_rule_setting(pool(), "automation_prompt_photo")), std::nullopt);
  // An empty text is answered as the default prompt.
  const json::Value saved = ok_value(call("save_automation_prompts", R"({"prompts":{"photo":"P","video":""}})"));
  EXPECT_EQ(saved.find("photo")->as_string(), "P");
  EXPECT_EQ(saved.find("video")->as_string(), default_video_prompt());

  // Once the library exists the two keys are only written: the answer is the library's.
  ASSERT_TRUE(call("get_prompt_library").ok());
  const json::Value after = ok_value(call("save_automation_prompts", R"({"prompts":{"photo":"Mine","video":"V"}})"));
  // The library was built while the key still held "P", so "Mine" reaches the key but not the
  // answer.
  EXPECT_EQ(after.find("photo")->as_string(), "P");
  EXPECT_EQ(after.find("video")->as_string(), default_video_prompt());
  EXPECT_EQ(ok(db::load_rule_setting(pool(), "automation_prompt_photo")), "Mine");
}

}  // namespace
}  // namespace quillet
