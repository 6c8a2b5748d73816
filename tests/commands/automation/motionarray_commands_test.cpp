// The Motion Array run, the shortening prompts and the prompt previews as the front
// end calls them: arguments by key, results as JSON, errors as their text.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "ai/automation_runner/runner_service.h"
#include "ai/motion_array/run_commands.h"
#include "ai/motion_array/run_store.h"
#include "commands/command_test_support.h"
#include "db/repository/repository_test_support.h"
#include "lib/errors.h"
#include "lib/json/codec.h"
#include "lib/json/value.h"
#include "lib/json/write.h"
#include "models/automation/keyword_settings.h"
#include "support/wait.h"

namespace quillet::ai::motion_array {
namespace {

using MotionArrayCommands = quillet::testing::CommandFixture<db::testing::RepositoryFixture>;

std::string code(ErrorCode c) { return coded_error_code_only(c); }

// A shortening preview request for a file with `keywords` keywords and a title of
// `title_chars` characters.
std::string preview_args(int keywords, int title_chars, std::string_view options, std::string_view transport) {
  json::Array list;
  for (int i = 0; i < keywords; ++i) list.emplace_back("k" + std::to_string(i));
  json::Object source{{"assetId", "a"}, {"title", std::string(title_chars, 't')}, {"description", ""},
                      {"keywords", std::move(list)}};
  return R"({"request":{"source":)" + json::write_compact(json::Value(std::move(source))) +
         R"(,"fileName":"a.jpg","options":)" + std::string(options) + R"(,"transport":")" + std::string(transport) +
         R"("}})";
}

TEST_F(MotionArrayCommands, RunIsFollowedCancelledAndReviewedSynchronously) {
  for (std::string_view name : {"get_motionarray_run", "cancel_motionarray_run", "update_motionarray_run_item_keywords"})
    EXPECT_EQ(shell::find_command(name)->mode, shell::Mode::sync) << name;
  EXPECT_EQ(*call_entry("get_motionarray_run"), "null");
  EXPECT_EQ(error_of(call_entry("cancel_motionarray_run", R"({"runId":"r"})")), code(err::automationNotRunning));
  EXPECT_EQ(error_of(call_entry("update_motionarray_run_item_keywords",
                                R"({"runId":"r","assetId":"a","finalKeywords":[],"removedKeywords":[]})")),
            code(err::automationNotRunning));
  EXPECT_TRUE(error_of(call_entry("cancel_motionarray_run", "{}")).find("runId") != std::string::npos);

  automation_runner::AutomationRunnerService runner(services());
  GeminiAutomationSettings settings = default_gemini_automation_settings();
  settings.api_key_ids = std::vector<std::string>{};
  settings.browser_account_ids = std::vector<std::string>{};
  settings.local_ai.model = "m";
  models::Asset asset;
  asset.id = "a";
  asset.file_name = "a.jpg";
  MetadataShorteningOptions options;
  options.keyword_limit = 1;
  const MotionArrayRun run = db::testing::ok(
      create_motionarray_run(services(), runner, {asset}, "local", options, settings, [](Services&, MotionArrayRunStart) {}));

  const json::Value read = ok_value(call_entry("get_motionarray_run"));
  EXPECT_EQ(read.find("id")->as_string(), run.id);
  EXPECT_EQ(read.find("keywordLimit")->as_u64(), 1u);
  EXPECT_EQ(read.find("titleLimit")->as_u64(), 1000000000u);
  EXPECT_EQ(ok_value(call_entry("cancel_motionarray_run", R"({"runId":")" + run.id + R"("})")).find("state")->as_string(),
            "running");

  queue_motionarray_item_proxy(services(), run.id, "a", "T", {"Red", "car"});
  complete_motionarray_item(services(), run.id, "a", "T", {"Red"}, {"car"}, false, "");
  const std::string review = R"({"runId":")" + run.id +
                             R"(","assetId":"a","finalKeywords":["CAR"],"removedKeywords":["red"]})";
  EXPECT_EQ(error_of(call_entry("update_motionarray_run_item_keywords", review)), code(err::automationNotRunning));
  {
    MotionArrayRunSlot& slot = motionarray_run_slot(services());
    auto guard = slot.mu.lock();
    slot.run->state = "cancelled";
    slot.running = false;
  }
  const json::Value reviewed = ok_value(call_entry("update_motionarray_run_item_keywords", review));
  const json::Value& item = reviewed.find("items")->as_array().at(0);
  EXPECT_EQ(json::write_compact(*item.find("finalKeywords")), R"(["car"])");
  EXPECT_EQ(json::write_compact(*item.find("removedKeywords")), R"(["Red"])");
  EXPECT_EQ(item.find("note")->as_string(), "Kept 1 of 2 keywords after review.");
}

TEST_F(MotionArrayCommands, StartChecksTheSelectionBeforeAnyCatalogRead) {
  for (const char* request : {R"({"request":{"assetIds":[],"transport":"local"}})",
                              R"({"request":{"assetIds":["a","a"],"transport":"local"}})"})
    EXPECT_EQ(error_of(call_entry("start_motionarray_run", request)), "automation.invalid_selection") << request;
  EXPECT_EQ(*call_entry("get_motionarray_run"), "null");
}

TEST_F(MotionArrayCommands, AShorteningRunWhoseFilesFitEndsCompletedWithoutTheAI) {
  add_asset("p1", db::testing::AssetRow{"/photos/p1.jpg", std::nullopt, 1});
  add_asset("p2", db::testing::AssetRow{"/photos/p2.jpg", std::nullopt, 1});
  GeminiAutomationSettings settings = default_gemini_automation_settings();
  settings.api_key_ids = std::vector<std::string>{};
  settings.browser_account_ids = std::vector<std::string>{};
  settings.local_ai.model = "m";
  // An empty source set reads the files' own metadata, which they do not have.
  const json::Value started = ok_value(call_entry(
      "start_motionarray_run",
      R"({"request":{"assetIds":["p1","p2"],"transport":"local","aiSettings":)" + json::to_json(settings) +
          R"(,"shortening":{"sourceSet":"","titleLimit":80,"keywordLimit":null,"attachPreview":false}}})"));
  EXPECT_EQ(started.find("items")->as_array().size(), 2u);
  EXPECT_EQ(started.find("keywordLimit")->as_u64(), 1000000000u);

  MotionArrayRunSlot& slot = motionarray_run_slot(services());
  ASSERT_TRUE(quillet::test::wait_until([&] {
    auto guard = slot.mu.lock();
    return guard && !slot.running;
  }, std::chrono::seconds(60)));
  const json::Value run = ok_value(call_entry("get_motionarray_run"));
  EXPECT_EQ(run.find("state")->as_string(), "completed");
  const json::Array& events = run.find("events")->as_array();
  EXPECT_EQ(events.back().find("message")->as_string(), "Completed: 2 successful, 0 failed.");
  EXPECT_EQ(error_of(call_entry("cancel_motionarray_run", R"({"runId":")" + run.find("id")->as_string() + R"("})")),
            code(err::automationNotRunning));
}

TEST_F(MotionArrayCommands, ShorteningPromptsAndTheirPreview) {
  const MetadataShorteningPrompts defaults = get_metadata_shortening_prompt_defaults();
  EXPECT_EQ(*call("get_metadata_shortening_prompts"), shortening_prompts_to_json_string(defaults));
  EXPECT_EQ(*call("save_metadata_shortening_prompts", R"({"prompts":{"keywordPrompt":" K\r\n ","titlePrompt":""}})"),
            shortening_prompts_to_json_string({"K", defaults.title_prompt}));
  EXPECT_TRUE(call("save_metadata_shortening_prompts",
                   R"({"prompts":{"keywordPrompt":")" + std::string(32000, 'k') + R"(","titlePrompt":""}})")
                  .ok());
  EXPECT_EQ(error_of(call("save_metadata_shortening_prompts",
                          R"({"prompts":{"keywordPrompt":")" + std::string(32001, 'k') + R"(","titlePrompt":""}})")),
            code(err::automationPromptInvalid));

  const json::Value keywords =
      ok_value(call("preview_metadata_shortening_prompt", preview_args(30, 10, R"({"sourceSet":"","keywordLimit":25})", "api")));
  EXPECT_EQ(keywords.find("kind")->as_string(), "keywords");
  EXPECT_TRUE(keywords.find("systemInstruction")->is_string());
  EXPECT_TRUE(keywords.find("attachPreview")->as_bool());

  const json::Value title = ok_value(call("preview_metadata_shortening_prompt",
                                          preview_args(25, 81, R"({"sourceSet":"","keywordLimit":25,"titleLimit":80})", "browser")));
  EXPECT_EQ(title.find("kind")->as_string(), "title");
  EXPECT_TRUE(title.find("systemInstruction")->is_null());
  EXPECT_TRUE(title.find("prompt")->as_string().starts_with("You are a deterministic title-shortening engine"));

  EXPECT_EQ(*call("preview_metadata_shortening_prompt", preview_args(25, 80, R"({"sourceSet":"","keywordLimit":25,"titleLimit":80})", "api")),
            "null");
  EXPECT_EQ(error_of(call("preview_metadata_shortening_prompt", preview_args(1, 1, R"({"sourceSet":"","titleLimit":10001})", "api"))),
            "Invalid shortening limits");
  EXPECT_EQ(error_of(call("preview_metadata_shortening_prompt", preview_args(1, 1, R"({"sourceSet":"","titleLimit":10})", "web"))),
            code(err::automationTransportInvalid));
  EXPECT_NE(error_of(call("preview_metadata_shortening_prompt", R"({"request":{"source":null}})")).find("request"),
            std::string::npos);
}

TEST_F(MotionArrayCommands, LibraryPromptPreview) {
  EXPECT_EQ(*call("preview_library_prompt", R"({"request":{"slot":"people.detect","text":"x","transport":"browser"}})"),
            R"({"parts":[],"notes":["transportUnsupported"],"fileName":null})");
  EXPECT_EQ(*call("preview_library_prompt", R"({"request":["people.detect","x","browser",null]})"),
            R"({"parts":[],"notes":["transportUnsupported"],"fileName":null})");
  EXPECT_EQ(error_of(call("preview_library_prompt", R"({"request":{"slot":"people.detect","text":"x","transport":"API"}})")),
            code(err::automationTransportInvalid));
  const json::Value video =
      ok_value(call("preview_library_prompt", R"({"request":{"slot":"metadata.video","text":"x","transport":"local"}})"));
  EXPECT_EQ(json::write_compact(*video.find("notes")), R"(["previewToken","runContext","sampleFile","localContactSheet"])");
  EXPECT_TRUE(video.find("fileName")->is_null());
}

}  // namespace
}  // namespace quillet::ai::motion_array
