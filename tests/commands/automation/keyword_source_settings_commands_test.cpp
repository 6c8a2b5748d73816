// The Getty and Motion Array settings, limits and presets as the front end reads them.

#include <gtest/gtest.h>

#include <string>

#include "commands/command_test_support.h"
#include "db/repository/repository_test_support.h"
#include "lib/json/value.h"
#include "lib/json/write.h"
#include "models/automation/keyword_settings.h"

namespace quillet::db {
namespace {

using namespace quillet::db::testing;

using KeywordSourceSettingsCommands = quillet::testing::CommandFixture<RepositoryFixture>;

// With no v4 row, the read falls back on the v3 row, but only in part: transport and source
// connector come from it, while both its prompts, stored as "old", give way to the current
// defaults.
TEST_F(KeywordSourceSettingsCommands, GettySettingsComeFromTheEarlierRecordUntilASave) {
  exec_ok(db_, R"(INSERT INTO rule_settings(key,value) VALUES('getty_keyword_settings_v3',
      '{"transport":"local","selectionPrompt":"old","finalPrompt":"old","sourceConnectorId":"my-source"}'))");
  const json::Value loaded = ok_value(call("get_getty_keyword_settings"));
  EXPECT_EQ(loaded.find("transport")->as_string(), "local");
  EXPECT_EQ(loaded.find("sourceConnectorId")->as_string(), "my-source");
  EXPECT_EQ(loaded.find("selectionPrompt")->as_string(), default_getty_keyword_settings().selection_prompt);
  EXPECT_EQ(loaded.find("finalPrompt")->as_string(), default_getty_keyword_settings().final_prompt);
  // Reading must not write: the v4 row is still absent after the load, and the accepted save below
  // creates it.
  EXPECT_EQ(int_of(db_, "SELECT COUNT(*) FROM rule_settings WHERE key='getty_keyword_settings_v4'"), 0);

  // This transport name is refused with a coded error, although both prompts are blank here and in
  // the accepted save below, so the transport alone decides.
  EXPECT_EQ(error_of(call("save_getty_keyword_settings",
                          R"({"settings":{"transport":"gemini-web","selectionPrompt":"","finalPrompt":""}})")),
            "automation.invalid_settings");
  const json::Value saved = ok_value(call(
      "save_getty_keyword_settings", R"({"settings":{"transport":"browser","selectionPrompt":"","finalPrompt":""}})"));
  EXPECT_EQ(saved.find("transport")->as_string(), "browser");
  // The request names no source connector, and the save fills in this value. It does not carry
  // over "my-source" from the v3 row, which the load above still answered.
  EXPECT_EQ(saved.find("sourceConnectorId")->as_string(), "didazuze-darurede");
  EXPECT_EQ(int_of(db_, "SELECT COUNT(*) FROM rule_settings WHERE key='getty_keyword_settings_v4'"), 1);
}

TEST_F(KeywordSourceSettingsCommands, MotionArraySettingsLimitsAndPresets) {
  // The pair is the keyword limit followed by the title limit.
  EXPECT_EQ(json::write_compact(ok_value(call("get_motionarray_limits"))), "[20,80]");
  // Both limits are read out of the stock's rule text. The fractional 25.9 comes back as 25, cut
  // rather than rounded to 26, and the comparison is recognised with spaces around it or without.
  exec_ok(db_, "UPDATE stock_definitions SET metadata_check_rule_set_raw="
               "'{len(meta.keywords) <= 25.9} {len(meta.title)<=150}' WHERE name='motionarray'");
  EXPECT_EQ(json::write_compact(ok_value(call("get_motionarray_limits"))), "[25,150]");

  const MotionArraySettings defaults = default_motionarray_settings();
  const json::Value fresh = ok_value(call("get_motionarray_settings"));
  EXPECT_EQ(fresh.find("transport")->as_string(), "api");
  EXPECT_EQ(fresh.find("keywordPrompt")->as_string(), defaults.keyword_prompt);
  // Transport names are matched by case: "API" is refused although "api" is the value a fresh read
  // answers.
  EXPECT_EQ(error_of(call("save_motionarray_settings",
                          R"({"settings":{"transport":"API","keywordPrompt":"k","titleRetryPrompt":"t"}})")),
            "automation.invalid_settings");
  EXPECT_EQ(ok_value(call("save_motionarray_settings",
                          R"({"settings":{"transport":"local","keywordPrompt":"k","titleRetryPrompt":"t"}})"))
                .find("transport")
                ->as_string(),
            "local");
  // The browser transport has one spelling; the front end's label for it is refused.
  EXPECT_EQ(error_of(call("save_motionarray_settings",
                          R"({"settings":{"transport":"gemini-web","keywordPrompt":"k","titleRetryPrompt":"t"}})")),
            "automation.invalid_settings");
  EXPECT_EQ(ok_value(call("save_motionarray_settings",
                          R"({"settings":{"transport":"browser","keywordPrompt":"k","titleRetryPrompt":"t"}})"))
                .find("transport")
                ->as_string(),
            "browser");
  // A separate read shows that the save was stored, beyond being echoed in its own answer.
  EXPECT_EQ(ok_value(call("get_motionarray_settings")).find("transport")->as_string(), "browser");

  // The presets are answered in the command handler itself.
  EXPECT_EQ(shell::find_command("get_motionarray_prompt_presets")->mode, shell::Mode::sync);
  const json::Value presets = ok_value(call_entry("get_motionarray_prompt_presets"));
  // Comparing the compact texts holds the answer to the same members in the same order as the
  // model's own writer gives.
  EXPECT_EQ(json::write_compact(presets), motionarray_prompt_presets_to_json(motionarray_prompt_presets()));
  EXPECT_EQ(presets.find("title")->as_array().at(0).find("id")->as_string(), "default");
}

}  // namespace
}  // namespace quillet::db
