/*
 * Pins the stored JSON of the Gemini settings, the local AI settings inside them and the task
 * profile that wraps them with a version. Records are read both from a value tree and directly
 * from text, and the two differ in ways the tests rely on: text errors carry a line and column,
 * and repeated record fields are refused in text, while a tree has already reduced them to one.
 * Other cases fix which fields have defaults, which are left out when written, and how short or
 * long arrays are reported.
 */
#include "models/automation/gemini_settings.h"

#include <gtest/gtest.h>

#include "models/settings/record_test_support.h"

namespace quillet {
namespace {

using namespace record_test;

// The members without a default, as a bare list without braces so that object() can add to it.
// batchSize 0 is deliberate input: reading keeps it as 0.
constexpr const char* kRequired =
    R"("model":"gemini-flash-latest","thinkingLevel":"high","batchSize":0,"parallelism":2,)"
    R"("maxAttempts":3,"cacheLimitBytes":10737418240,"cacheRetentionDays":30,"photoPrompt":"p",)"
    R"("videoPrompt":"v")";

// `extra` must have no comma at either end, since the separator is added here. It follows the
// required members, so a key repeated in it is the later of the two.
std::string object(std::string_view extra = "") {
  std::string s = std::string("{") + kRequired;
  if (!extra.empty()) s += "," + std::string(extra);
  return s + "}";
}

TEST(LocalAiSettingsJson, Forms) {
  // The unknown "temperature" is skipped, the missing reasoningEffort becomes "auto", and
  // parallelism 0 is kept.
  LocalAiSettings s = read_both_and_round_trip<LocalAiSettings>(
      R"({"provider":"lmstudio","baseUrl":"http://127.0.0.1:1234","model":"","parallelism":0,"temperature":[1]})");
  EXPECT_EQ(s.reasoning_effort, "auto");
  EXPECT_EQ(s.model, "");
  EXPECT_EQ(s.parallelism, 0u);
  EXPECT_EQ(json::to_json(s),
            R"({"provider":"lmstudio","baseUrl":"http://127.0.0.1:1234","model":"","parallelism":0,)"
            R"("reasoningEffort":"auto"})");
  // The fifth element may be left out of the array form and takes the same default as a missing
  // key.
  EXPECT_EQ(read_both_and_round_trip<LocalAiSettings>(R"(["lmstudio","http://127.0.0.1:1234","",0])"), s);
  // 2^64 - 1, the largest 64-bit count, must come through the value tree without loss of
  // precision.
  EXPECT_EQ(value_read<LocalAiSettings>(R"(["o","u","m",18446744073709551615,"high"])").parallelism,
            18446744073709551615ull);

  // Keys match by exact case, so "Provider" counts as unknown and `provider` as missing. With
  // several fields missing, the first in record order is named. A null is not the same as an
  // absent key: reasoningEffort has a default but refuses null. Whole-valued floats such as 2.0
  // are refused as counts.
  const std::pair<const char*, const char*> errors[] = {
      {R"({"baseUrl":"u","model":"m","parallelism":1})", "missing field `provider`"},
      {R"({"Provider":"o","BaseUrl":"u","model":"m","parallelism":1})", "missing field `provider`"},
      {R"({"baseUrl":"u","parallelism":1})", "missing field `provider`"},
      {R"({"provider":"o","baseUrl":"u","model":"m","parallelism":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"provider":"o","baseUrl":"u","model":"m","parallelism":2.0})",
       "invalid type: floating point `2.0`, expected usize"},
      {R"({"provider":"o","baseUrl":"u","model":"m","parallelism":"2"})", R"(invalid type: string "2", expected usize)"},
      {R"({"provider":"o","baseUrl":"u","model":null,"parallelism":1})", "invalid type: null, expected a string"},
      {R"({"provider":"o","baseUrl":"u","model":"m","parallelism":1,"reasoningEffort":null})",
       "invalid type: null, expected a string"},
      {R"(["o","u","m"])", "invalid length 3, expected struct LocalAiSettings with 5 elements"},
      {R"(["o","u","m",1,"a","b"])", "invalid length 6, expected fewer elements in array"},
      {"true", "invalid type: boolean `true`, expected struct LocalAiSettings"},
  };
  for (const auto& [text, message] : errors) EXPECT_EQ(value_error<LocalAiSettings>(text), message) << text;
  // Column 39 is the closing quote of the second "baseUrl" key, so the error comes before its
  // value is read.
  EXPECT_EQ(text_error<LocalAiSettings>(R"({"provider":"o","baseUrl":"a","baseUrl":"b","model":"","parallelism":1})"),
            "duplicate field `baseUrl` at line 1 column 39");
  // An exponent makes the number floating point even though 1e1 is whole; the message prints it as
  // 10.0.
  EXPECT_EQ(text_error<LocalAiSettings>(R"({"provider":"o","baseUrl":"a","model":"","parallelism":1e1})"),
            "invalid type: floating point `10.0`, expected usize at line 1 column 58");
}

TEST(GeminiSettingsJson, RequiredKeysOnly) {
  GeminiAutomationSettings s = read_both_and_round_trip<GeminiAutomationSettings>(object());
  EXPECT_EQ(s.preferred_transport, "api");
  EXPECT_EQ(s.browser_model, "flash");
  EXPECT_TRUE(s.browser_extended_thinking && s.browser_temporary_chat);
  // Reading does not derive a level from the flag: browserExtendedThinking defaults to true here,
  // yet browserReasoningLevel stays unset.
  EXPECT_FALSE(s.browser_reasoning_level || s.api_key_ids || s.browser_account_ids);
  EXPECT_FALSE(s.browser_max_attempts || s.local_max_attempts);
  EXPECT_EQ(s.local_ai, default_local_ai_settings());
  EXPECT_TRUE(s.api_key_order.empty() && s.local_ai_profiles.empty());
  EXPECT_EQ(s.batch_size, 0u);

  std::string out = gemini_settings_to_json_string(s);
  // These are 18 of the record's 21 fields. apiKeyIds, browserAccountIds and localAiProfiles are
  // left out when unset or empty, whereas the unset attempt limits and reasoning level are written
  // as null.
  EXPECT_EQ(keys_of(out),
            (std::vector<std::string>{"preferredTransport", "model", "thinkingLevel", "batchSize",
                                      "parallelism", "maxAttempts", "browserMaxAttempts",
                                      "localMaxAttempts", "cacheLimitBytes", "cacheRetentionDays",
                                      "photoPrompt", "videoPrompt", "browserModel",
                                      "browserExtendedThinking", "browserReasoningLevel",
                                      "browserTemporaryChat", "localAi", "apiKeyOrder"}));
  EXPECT_NE(out.find(R"("browserMaxAttempts":null,"localMaxAttempts":null,)"), std::string::npos);
  EXPECT_NE(out.find(R"("browserReasoningLevel":null,)"), std::string::npos);
  EXPECT_NE(out.find(R"("apiKeyOrder":[]})"), std::string::npos);
}

TEST(GeminiSettingsJson, OptionalListsAndProfiles) {
  // A null list and an empty list mean different things: apiKeyIds null reads as unset and is not
  // written back, while browserAccountIds [] stays present and is written as []. Profiles may use
  // the array or the object form.
  GeminiAutomationSettings s = read_both_and_round_trip<GeminiAutomationSettings>(
      object(R"("browserMaxAttempts":null,"localMaxAttempts":4,"apiKeyIds":null,"browserAccountIds":[],)"
             R"("localAiProfiles":{"b":["ollama","u","m",1],"a":{"provider":"x","baseUrl":"y","model":"z","parallelism":2}})"));
  EXPECT_FALSE(s.browser_max_attempts);
  EXPECT_EQ(s.local_max_attempts, 4u);
  EXPECT_FALSE(s.api_key_ids);
  ASSERT_TRUE(s.browser_account_ids);
  EXPECT_TRUE(s.browser_account_ids->empty());
  std::string out = gemini_settings_to_json_string(s);
  EXPECT_EQ(out.find("apiKeyIds"), std::string::npos);
  EXPECT_NE(out.find(R"("browserAccountIds":[],"localAiProfiles":{"a":)"), std::string::npos) << out;
  EXPECT_LT(out.find(R"("a":{)"), out.find(R"("b":{)"));

  // Profile names sort by byte value: "B" (0x42) comes before "a" (0x61), and "a" before the
  // longer "ab".
  GeminiAutomationSettings sorted = value_read<GeminiAutomationSettings>(object(
      R"("localAiProfiles":{"ab":["o","u","m",1],"a":["o","u","m",1],"B":["o","u","m",1]})"));
  std::vector<std::string> keys;
  for (const auto& [k, _] : sorted.local_ai_profiles) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "ab"}));

  // Unlike an empty browserAccountIds, an empty profile map leaves no trace in the output.
  GeminiAutomationSettings empty_profiles = value_read<GeminiAutomationSettings>(object(R"("localAiProfiles":{})"));
  EXPECT_EQ(gemini_settings_to_json_string(empty_profiles).find("localAiProfiles"), std::string::npos);
  // Profile names are map keys, so the later "a" replaces the earlier one even when reading from
  // text.
  EXPECT_EQ(text_read<GeminiAutomationSettings>(object(R"("localAiProfiles":{"a":["o","u","m",1],"a":["p","u","m",1]})"))
                .local_ai_profiles.at("a")
                .provider,
            "p");
}

TEST(GeminiSettingsJson, ReadErrors) {
  std::string no_model = object();
  // 30 is the length of the removed member with its comma; a different default model in kRequired
  // needs a new count, or the remaining text is no longer valid JSON.
  no_model.replace(no_model.find(R"("model":"gemini-flash-latest",)"), 30, "");
  // Cases that repeat a required key, such as batchSize, work because the tree keeps the later
  // value, so the bad one is what gets read. For short arrays the reported length is the index of
  // the first missing element that has no default, not the array's size: [] reports 1 because
  // preferredTransport can be defaulted but model cannot, and six elements report 8 because both
  // attempt limits may be absent.
  const std::pair<std::string, std::string> errors[] = {
      {no_model, "missing field `model`"},
      {"{}", "missing field `model`"},
      {object(R"("apiKeyOrder":null)"), "invalid type: null, expected a sequence"},
      {object(R"("localAiProfiles":null)"), "invalid type: null, expected a map"},
      {object(R"("localAiProfiles":[])"), "invalid type: sequence, expected a map"},
      {object(R"("localAiProfiles":{"a":"x"})"), R"(invalid type: string "x", expected struct LocalAiSettings)"},
      {object(R"("localAi":null)"), "invalid type: null, expected struct LocalAiSettings"},
      {object(R"("localAi":{"provider":"o","baseUrl":"u","parallelism":1})"), "missing field `model`"},
      {object(R"("browserExtendedThinking":null)"), "invalid type: null, expected a boolean"},
      {object(R"("preferredTransport":null)"), "invalid type: null, expected a string"},
      {object(R"("Model":"x","batchSize":-1)"), "invalid value: integer `-1`, expected usize"},
      {object(R"("batchSize":2.5)"), "invalid type: floating point `2.5`, expected usize"},
      {object(R"("batchSize":2.0)"), "invalid type: floating point `2.0`, expected usize"},
      {object(R"("batchSize":"5")"), R"(invalid type: string "5", expected usize)"},
      {object(R"("cacheLimitBytes":-1)"), "invalid value: integer `-1`, expected u64"},
      {"[]", "invalid length 1, expected struct GeminiAutomationSettings with 21 elements"},
      {R"(["api","m","high",1,1,1])", "invalid length 8, expected struct GeminiAutomationSettings with 21 elements"},
      {R"(["api","m","high",1,1,1,null,null,1,1,"p"])",
       "invalid length 11, expected struct GeminiAutomationSettings with 21 elements"},
      {"5", "invalid type: integer `5`, expected struct GeminiAutomationSettings"},
      {"null", "invalid type: null, expected struct GeminiAutomationSettings"},
  };
  for (const auto& [text, message] : errors)
    EXPECT_EQ(value_error<GeminiAutomationSettings>(text), message) << text;

  // A full array of 21 elements is accepted; the null pushed below makes it 22, which gets a
  // different message from arrays that are too short.
  json::Value full = *json::parse_json_value(
      R"(["api","m","high",1,1,1,null,null,1,1,"p","v","flash",true,null,true,["o","u","m",1],null,[],null,{}])");
  EXPECT_TRUE(read_gemini_automation_settings(full).ok());
  full.as_array().push_back(json::Value());
  EXPECT_EQ(read_gemini_automation_settings(full).error(),
            "invalid length 22, expected fewer elements in array");
}

TEST(GeminiSettingsJson, ArrayFormAndStoredText) {
  // Twelve elements, up to videoPrompt, are the shortest accepted array; eleven were refused
  // above. The remaining fields take their defaults.
  GeminiAutomationSettings s = read_both_and_round_trip<GeminiAutomationSettings>(
      R"(["local","m","auto",1,2,3,null,5,268435456,1,"p","v"])");
  EXPECT_EQ(s.preferred_transport, "local");
  EXPECT_EQ(s.local_max_attempts, 5u);
  EXPECT_EQ(s.browser_model, "flash");
  EXPECT_EQ(s.local_ai, default_local_ai_settings());

  GeminiAutomationSettings d = default_gemini_automation_settings();
  // Fills two members that are left out of the output by default, so the round trip covers them
  // too.
  d.api_key_ids = std::vector<std::string>{"k1"};
  d.local_ai_profiles["x"] = default_local_ai_settings();
  std::string stored = gemini_settings_to_json_string(d);
  EXPECT_EQ(*parse_gemini_automation_settings_json(stored + "\r\n"), d);
  // The space sits at size + 1 and the { at size + 2. This holds because the compact text is a
  // single line, with line breaks inside prompts escaped.
  EXPECT_EQ(parse_gemini_automation_settings_json(stored + " {}").error(),
            "trailing characters at line 1 column " + std::to_string(stored.size() + 2));
  EXPECT_EQ(*read_gemini_automation_settings(*json::parse_json_value(stored)), d);
}

TEST(AiTaskProfileJson, StoredDocument) {
  AiTaskProfile p{1, default_gemini_automation_settings()};
  std::string text = serialize_ai_task_profile(p);
  EXPECT_EQ(text.rfind(R"({"version":1,"settings":{"preferredTransport":"api",)", 0), 0u);
  EXPECT_EQ(*parse_ai_task_profile_json(text), p);

  std::string settings = gemini_settings_to_json_string(p.settings);
  // Key order is free, the unknown "note" is skipped, and a version other than 1 is read as it
  // stands; the reader leaves judging it to others.
  EXPECT_EQ(parse_ai_task_profile_json(R"({"note":"hand","settings":)" + settings + R"(,"version":2})")->version, 2u);
  EXPECT_EQ(parse_ai_task_profile_json("[1," + settings + "]")->settings, p.settings);
  // The version is range-checked as soon as it is read, so this error wins over the missing
  // settings. The ten digits fill columns 12 to 21.
  EXPECT_EQ(text_error<AiTaskProfile>(R"({"version":4294967296})"),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 21");
  EXPECT_EQ(text_error<AiTaskProfile>(R"({"version":1.0,"settings":{}})"),
            "invalid type: floating point `1.0`, expected u32 at line 1 column 14");
  EXPECT_EQ(text_error<AiTaskProfile>("{}"), "missing field `version` at line 1 column 2");
  // Messages call the record `Profile`, not by its C++ type name.
  EXPECT_EQ(text_error<AiTaskProfile>("[1]"), "invalid length 1, expected struct Profile with 2 elements at line 1 column 3");
  EXPECT_EQ(text_error<AiTaskProfile>(R"("x")"), R"(invalid type: string "x", expected struct Profile at line 1 column 3)");
  std::string no_thinking = settings;
  // 23 is the length of the removed member with its comma. An error inside the nested settings
  // must surface unchanged, and only the position after it is left unchecked.
  no_thinking.replace(no_thinking.find(R"("thinkingLevel":"high",)"), 23, "");
  EXPECT_TRUE(text_error<AiTaskProfile>(R"({"version":1,"settings":)" + no_thinking + "}")
                  .starts_with("missing field `thinkingLevel`"));
}

TEST(GeminiSettingsJson, SkippedKeysAndDuplicates) {
  // "<ok>" is what text_error gives for a successful read, so nested unknown content is skipped
  // cleanly.
  EXPECT_EQ(text_error<GeminiAutomationSettings>(object(R"("future":{"deep":[[{}]]})")), "<ok>");
  EXPECT_TRUE(text_error<GeminiAutomationSettings>(object(R"("model":"x")")).starts_with("duplicate field `model`"));
}

}  // namespace
}  // namespace quillet
