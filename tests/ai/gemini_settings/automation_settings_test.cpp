// Loading repairs each stored field into its accepted range and never fails on
// stored content; validation refuses the same values instead.

#include "ai/gemini_settings/automation_settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "db/repository/definitions.h"
#include "db/repository/repository_test_support.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "models/automation/default_prompts.h"

namespace quillet::ai::gemini_settings {
namespace {

using db::testing::RepositoryFixture;

// The stored text of the defaults with one member replaced (a JSON text).
std::string stored_with(std::string_view key, std::string_view value_json) {
  // value_json is parsed as JSON, so a string has to bring its own quotes, and null or a number
  // can be stored as well. Starting from the serialised defaults keeps the other fields
  // acceptable, so a case tests one field alone.
  json::Value stored = *json::parse_json_value(gemini_settings_to_json_string(default_gemini_automation_settings()));
  stored.as_object().insert(std::string(key), *json::parse_json_value(value_json));
  return json::write_compact(stored);
}

struct RepairCase {
  // A view is enough for the keys, which are literals; some of the stored texts are built at run
  // time and must be owned.
  std::string_view key;
  std::string stored;
  // Whether validation refuses the value as given. This is separate from the repair: browserModel
  // "pro" is loaded as "flash", yet validation accepts it.
  bool refused_by_save;
  std::function<void(const GeminiAutomationSettings&)> expect;
};

class GeminiSettingsLoad : public RepositoryFixture {};

TEST_F(GeminiSettingsLoad, RepairsEachFieldAndValidationRefusesTheSameValues) {
  using S = const GeminiAutomationSettings&;
  // Limits are tested from both sides: 268435456 (256 MiB) and 1099511627776 (1 TiB) are kept,
  // while one byte less or more gives 10737418240 (10 GiB). A bad value is not simply moved to the
  // nearest limit: parallelism 17 becomes 2 although 16 is accepted. A null localMaxAttempts is no
  // error and takes the value of maxAttempts.
  const RepairCase cases[] = {
      {"preferredTransport", R"("auto")", true, [](S s) { EXPECT_EQ(s.preferred_transport, "api"); }},
      {"preferredTransport", R"("browser")", false, [](S s) { EXPECT_EQ(s.preferred_transport, "browser"); }},
      {"model", R"("models/models/gemini-flash-latest")", false, [](S s) { EXPECT_EQ(s.model, "gemini-flash-latest"); }},
      {"model", R"("gemini 2")", true, [](S s) { EXPECT_EQ(s.model, "gemini-flash-latest"); }},
      {"model", "\"" + std::string(101, 'm') + "\"", true, [](S s) { EXPECT_EQ(s.model, "gemini-flash-latest"); }},
      {"batchSize", "0", true, [](S s) { EXPECT_EQ(s.batch_size, 5u); }},
      {"batchSize", "11", true, [](S s) { EXPECT_EQ(s.batch_size, 5u); }},
      {"parallelism", "17", true, [](S s) { EXPECT_EQ(s.parallelism, 2u); }},
      {"parallelism", "16", false, [](S s) { EXPECT_EQ(s.parallelism, 16u); }},
      {"maxAttempts", "9", true, [](S s) { EXPECT_EQ(s.max_attempts, 3u); }},
      {"browserMaxAttempts", "0", true, [](S s) { EXPECT_EQ(s.browser_max_attempts, 1u); }},
      {"localMaxAttempts", "7", true, [](S s) { EXPECT_EQ(s.local_max_attempts, 5u); }},
      {"localMaxAttempts", "null", false, [](S s) { EXPECT_EQ(s.local_max_attempts, s.max_attempts); }},
      {"cacheLimitBytes", "268435455", true, [](S s) { EXPECT_EQ(s.cache_limit_bytes, 10737418240u); }},
      {"cacheLimitBytes", "268435456", false, [](S s) { EXPECT_EQ(s.cache_limit_bytes, 268435456u); }},
      {"cacheLimitBytes", "1099511627776", false, [](S s) { EXPECT_EQ(s.cache_limit_bytes, 1099511627776u); }},
      {"cacheLimitBytes", "1099511627777", true, [](S s) { EXPECT_EQ(s.cache_limit_bytes, 10737418240u); }},
      {"cacheRetentionDays", "0", true, [](S s) { EXPECT_EQ(s.cache_retention_days, 30u); }},
      {"cacheRetentionDays", "366", true, [](S s) { EXPECT_EQ(s.cache_retention_days, 30u); }},
      {"cacheRetentionDays", "365", false, [](S s) { EXPECT_EQ(s.cache_retention_days, 365u); }},
      {"thinkingLevel", R"("HIGH")", true, [](S s) { EXPECT_EQ(s.thinking_level, "auto"); }},
      {"browserModel", R"("pro")", false, [](S s) { EXPECT_EQ(s.browser_model, "flash"); }},
      {"browserModel", R"("ultra")", true, [](S s) { EXPECT_EQ(s.browser_model, "flash"); }},
      {"browserReasoningLevel", R"("max")", true, [](S s) {
         // An unknown level is replaced according to the extended thinking flag. The defaults have
         // it on, giving "high"; the next test turns it off and gets "low".
         EXPECT_EQ(s.browser_reasoning_level, "high");
         EXPECT_TRUE(s.browser_extended_thinking);
       }},
      {"browserReasoningLevel", R"("medium")", false, [](S s) { EXPECT_EQ(s.browser_reasoning_level, "medium"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.stored.substr(0, 40));
    const std::string text = stored_with(c.key, c.stored);
    // Overwrites the same setting on each pass, so no case sees the value of the one before.
    ASSERT_TRUE(db::upsert_rule_setting(pool(), kGeminiSettingsKey, text).ok());
    auto loaded = load_gemini_automation_settings(services());
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    c.expect(*loaded);

    // Parses the same text without the range repairs of loading; if they were applied here,
    // validation would have nothing to refuse.
    auto as_given = parse_gemini_automation_settings_json(text);
    ASSERT_TRUE(as_given.ok()) << as_given.error();
    auto validated = validate_gemini_automation_settings(*as_given);
    if (c.refused_by_save) {
      ASSERT_FALSE(validated.ok());
      EXPECT_EQ(validated.error(), "automation.invalid_settings");
    } else {
      ASSERT_TRUE(validated.ok()) << validated.error();
    }
  }
}

TEST_F(GeminiSettingsLoad, ExtendedThinkingDecidesAMissingWebReasoningAndLocalParallelismIsOne) {
  json::Value stored = *json::parse_json_value(stored_with("browserExtendedThinking", "false"));
  stored.as_object().insert("browserReasoningLevel", json::Value("max"));
  // find() gives access to the nested localAi object in place, so its other members stay as they
  // were. The 6 stored here is loaded as 1.
  stored.as_object().find("localAi")->as_object().insert("parallelism", json::Value(6));
  ASSERT_TRUE(db::upsert_rule_setting(pool(), kGeminiSettingsKey, json::write_compact(stored)).ok());
  auto loaded = load_gemini_automation_settings(services());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded->browser_reasoning_level, "low");
  EXPECT_FALSE(loaded->browser_extended_thinking);
  EXPECT_EQ(loaded->local_ai.parallelism, 1u);
}

TEST_F(GeminiSettingsLoad, PromptsComeFromThePromptSettingsNotTheRecord) {
  // The record's photo prompt is ignored, and since no photo prompt setting is stored the default
  // comes back. The video prompt does have a setting, which loses its outer spaces and line ending
  // on load.
  GeminiAutomationSettings stored = default_gemini_automation_settings();
  stored.photo_prompt = "stale photo prompt in the record";
  ASSERT_TRUE(db::upsert_rule_setting(pool(), kGeminiSettingsKey, gemini_settings_to_json_string(stored)).ok());
  ASSERT_TRUE(db::upsert_rule_setting(pool(), "automation_prompt_video", std::string("  Describe the clip.\r\n")).ok());
  auto loaded = load_gemini_automation_settings(services());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded->photo_prompt, default_photo_prompt());
  EXPECT_EQ(loaded->video_prompt, "Describe the clip.");
}

TEST(EnabledApiKeyIds, EnabledRowsInListingOrderWhateverTheirState) {
  // The invalid key and the one in cooldown are kept because they are enabled; b is ready but
  // switched off and so left out. A caller that needs usable keys has to look at the state itself.
  const std::vector<GeminiApiKey> rows = {
      {"a", "A", 0, true, "invalid", {}, {}, {}},
      {"b", "B", 1, false, "ready", {}, {}, {}},
      {"c", "C", 2, true, "cooldown", {}, {}, {}},
  };
  EXPECT_EQ(enabled_api_key_ids(rows), (std::vector<std::string>{"a", "c"}));
}

}  // namespace
}  // namespace quillet::ai::gemini_settings
