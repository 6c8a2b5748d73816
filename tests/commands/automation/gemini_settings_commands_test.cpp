// The AI run settings as the settings screen reads and saves them: arguments by
// key, the result as JSON text, errors as their text.

#include <gtest/gtest.h>

#include <string>

#include "commands/command_test_support.h"
#include "db/repository/repository_test_support.h"
#include "lib/json/parse.h"
#include "lib/json/value.h"
#include "lib/json/write.h"
#include "models/automation/default_prompts.h"

namespace quillet::db {
namespace {

using namespace quillet::db::testing;

using GeminiSettingsCommands = quillet::testing::CommandFixture<RepositoryFixture>;

// One member's compact JSON text.
std::string member(const json::Value& settings, std::string_view key) {
  // An absent key becomes the text "<missing>", so a comparison fails with a readable message
  // instead of dereferencing null. The text is compact JSON: the number 5 reads as 5, and a string
  // would keep its quotes.
  const json::Value* found = settings.find(key);
  return found ? json::write_compact(*found) : std::string("<missing>");
}

// The settings as get answers them, with one member replaced.
std::string with_member(json::Value settings, std::string_view key, json::Value value) {
  // The settings come in by value, so the caller's defaults stay unchanged and can serve for
  // another variant. The result is wrapped under "settings", the argument key under which the save
  // command is called throughout these tests.
  settings.as_object().insert(std::string(key), std::move(value));
  return json::write_compact(json::Object{{"settings", std::move(settings)}});
}

TEST_F(GeminiSettingsCommands, FreshAndUnreadableStoresAnswerTheDefaults) {
  json::Value fresh = ok_value(call("get_gemini_automation_settings"));
  ASSERT_TRUE(fresh.is_object());
  EXPECT_EQ(fresh.find("preferredTransport")->as_string(), "api");
  EXPECT_EQ(fresh.find("model")->as_string(), "gemini-flash-latest");
  EXPECT_EQ(member(fresh, "batchSize"), "5");
  EXPECT_EQ(member(fresh, "parallelism"), "2");
  EXPECT_EQ(member(fresh, "maxAttempts"), "3");
  EXPECT_EQ(member(fresh, "browserMaxAttempts"), "3");
  EXPECT_EQ(member(fresh, "localMaxAttempts"), "3");
  // This is 10 GiB: 10 * 1024 * 1024 * 1024 = 10737418240, a value that does not fit in 32 bits.
  EXPECT_EQ(member(fresh, "cacheLimitBytes"), "10737418240");
  EXPECT_EQ(member(fresh, "cacheRetentionDays"), "30");
  EXPECT_EQ(fresh.find("browserReasoningLevel")->as_string(), "high");
  EXPECT_EQ(fresh.find("browserModel")->as_string(), "flash");
  EXPECT_EQ(fresh.find("photoPrompt")->as_string(), default_photo_prompt());
  EXPECT_EQ(fresh.find("videoPrompt")->as_string(), default_video_prompt());
  // Reading stores nothing.
  EXPECT_EQ(int_of(db_, "SELECT COUNT(*) FROM rule_settings WHERE key='gemini_automation_settings_v2'"), 0);

  // A lone opening brace is not valid JSON. The row exists but cannot be parsed, and get must
  // still answer the very same defaults as with no row, not an error.
  exec_ok(db_, "INSERT INTO rule_settings(key,value) VALUES('gemini_automation_settings_v2','{')");
  EXPECT_EQ(ok_value(call("get_gemini_automation_settings")), fresh);
}

// Two kinds of bad value are told apart here: an unknown transport is refused outright, while an
// unsupported browser model is accepted and replaced.
TEST_F(GeminiSettingsCommands, SaveRefusesWhatLoadingWouldRepair) {
  const json::Value defaults = ok_value(call("get_gemini_automation_settings"));
  // "API" differs from the accepted "api" only in case, so this pins that save matches the
  // transport exactly. The count that follows shows that the refusal left no row behind.
  EXPECT_EQ(error_of(call("save_gemini_automation_settings",
                          with_member(defaults, "preferredTransport", json::Value("API")))),
            "automation.invalid_settings");
  EXPECT_EQ(int_of(db_, "SELECT COUNT(*) FROM rule_settings WHERE key='gemini_automation_settings_v2'"), 0);

  // "pro" is not refused: the save succeeds and answers "flash" in its place.
  json::Value saved = ok_value(call("save_gemini_automation_settings",
                                    with_member(defaults, "browserModel", json::Value("pro"))));
  EXPECT_EQ(saved.find("browserModel")->as_string(), "flash");
  // The row is read with SQL, not through get, because a repair made while loading would hide a
  // "pro" that had been stored as given.
  EXPECT_EQ(text_of(db_, "SELECT json_extract(value,'$.browserModel') FROM rule_settings "
                         "WHERE key='gemini_automation_settings_v2'"),
            "flash");
  EXPECT_EQ(ok_value(call("get_gemini_automation_settings")), saved);
}

TEST_F(GeminiSettingsCommands, SavedFieldsReadBackAndOverLongPromptsAreRefused) {
  json::Value settings = ok_value(call("get_gemini_automation_settings"));
  // This is a reference into settings, so each insert changes the object that the calls below
  // serialize, including the one made after the first save.
  auto& members = settings.as_object();
  members.insert("preferredTransport", json::Value("local"));
  // Cleaning takes off the outer spaces and both repeated prefixes: "
  // models/models/gemini-2.5-pro " is answered as "gemini-2.5-pro".
  members.insert("model", json::Value("  models/models/gemini-2.5-pro "));
  members.insert("batchSize", json::Value(10));
  members.insert("browserReasoningLevel", json::Value("low"));
  members.insert("apiKeyIds", json::Array{json::Value("k1")});
  json::Value saved = ok_value(call("save_gemini_automation_settings", json::write_compact(json::Object{{"settings", settings}})));
  EXPECT_EQ(saved.find("preferredTransport")->as_string(), "local");
  EXPECT_EQ(saved.find("model")->as_string(), "gemini-2.5-pro");
  EXPECT_EQ(member(saved, "batchSize"), "10");
  EXPECT_EQ(saved.find("browserReasoningLevel")->as_string(), "low");
  // The test never sets this member itself; it is expected to be false alongside the "low"
  // reasoning level saved above.
  EXPECT_FALSE(saved.find("browserExtendedThinking")->as_bool());
  EXPECT_EQ(saved.find("apiKeyIds")->as_array().size(), 1u);

  // Apart from the prompt, these are the settings just accepted, so its 20001 characters are the
  // only cause of the refusal. The get afterwards must still answer the earlier save, which shows
  // that a refused save replaces nothing.
  members.insert("photoPrompt", json::Value(std::string(20001, 'p')));
  EXPECT_EQ(error_of(call("save_gemini_automation_settings", json::write_compact(json::Object{{"settings", settings}}))),
            "quillet:automationPromptInvalid");
  EXPECT_EQ(ok_value(call("get_gemini_automation_settings")), saved);
}

TEST_F(GeminiSettingsCommands, KeyPoolCommandsReadTheirArgumentsAndAnswerTheRows) {
  // Adding a key answers the list of rows, not a single row, and the label comes back without its
  // outer spaces.
  json::Value added = ok_value(call("add_gemini_api_key", R"({"input":{"label":"  Main  ","apiKey":"AIzaSecret-1"}})"));
  ASSERT_TRUE(added.is_array());
  ASSERT_EQ(added.as_array().size(), 1u);
  const std::string id = added.as_array()[0].find("id")->as_string();
  EXPECT_EQ(added.as_array()[0].find("label")->as_string(), "Main");
  // The raw string is split to splice in a label of 81 characters, which is refused as too long.
  EXPECT_EQ(error_of(call("add_gemini_api_key",
                          R"({"input":{"label":")" + std::string(81, 'l') + R"(","apiKey":"AIzaSecret-2"}})")),
            "automation.invalid_key_label");

  // Being enabled and the key's state are separate: switching the key off leaves the state at
  // "unchecked".
  json::Value disabled = ok_value(call("set_gemini_api_key_enabled", R"({"id":")" + id + R"(","enabled":false})"));
  EXPECT_FALSE(disabled.as_array()[0].find("enabled")->as_bool());
  EXPECT_EQ(disabled.as_array()[0].find("state")->as_string(), "unchecked");

  // The same id given twice is refused even though the key exists. Naming it once is a valid order
  // for a pool of one key.
  EXPECT_EQ(error_of(call("reorder_gemini_api_keys", R"({"ids":[")" + id + R"(",")" + id + R"("]})")),
            "automation.invalid_key_order");
  EXPECT_EQ(ok_value(call("reorder_gemini_api_keys", R"({"ids":[")" + id + R"("]})")).as_array().size(), 1u);
}

TEST_F(GeminiSettingsCommands, AiTaskSettingsAreDerivedOnceAndSavedOnlyWhenValid) {
  // Unlike the automation settings, a first get for a scope writes a row. The legacy transport
  // "browser" is not taken over: the answer is "api".
  json::Value people = ok_value(call("get_ai_task_settings", R"({"scope":"people","legacyTransport":"browser"})"));
  ASSERT_TRUE(people.is_object());
  EXPECT_EQ(people.find("preferredTransport")->as_string(), "api");
  EXPECT_EQ(member(people, "apiKeyIds"), "[]");
  EXPECT_EQ(member(people, "browserAccountIds"), "[]");
  // The raw column text is compared, so even a rewrite with equal content but different formatting
  // would be noticed.
  const auto stored_people = [&] {
    return text_of(db_, "SELECT value FROM rule_settings WHERE key='ai_task_settings_v1:people'");
  };
  const std::string first = stored_people();
  // What is stored is an envelope: a version number beside the settings, not the bare settings
  // that get answers.
  json::Value doc = *json::parse_json_value(first);
  EXPECT_EQ(member(doc, "version"), "1");
  EXPECT_EQ(doc.find("settings")->find("preferredTransport")->as_string(), "api");
  // A second get reads what is stored; the legacy transport no longer counts.
  EXPECT_EQ(ok_value(call("get_ai_task_settings", R"({"scope":"people","legacyTransport":"local"})")), people);
  EXPECT_EQ(ok_value(call("get_ai_task_settings", R"({"scope":"people","legacyTransport":null})")), people);

  // The scope is passed through as given, so the refused cases below can send misspelled ones.
  const auto save = [&](std::string_view scope, json::Value settings) {
    return call("save_ai_task_settings",
                json::write_compact(json::Object{{"scope", json::Value(std::string(scope))}, {"settings", std::move(settings)}}));
  };
  json::Array many;
  for (int i = 0; i < 1001; ++i) many.emplace_back(json::Value("id-" + std::to_string(i)));
  // The object is rebuilt without one member, because a missing list of key ids must be refused
  // and not filled in with an empty one.
  json::Object without_ids;
  for (const auto& [key, value] : people.as_object())
    if (key != "apiKeyIds") without_ids.insert(key, value);
  json::Value too_many = people;
  too_many.as_object().insert("apiKeyIds", json::Value(many));
  json::Value browser = people;
  browser.as_object().insert("preferredTransport", json::Value("browser"));
  // Each entry breaks one rule: a missing member, 1001 key ids, the "browser" transport, a scope
  // in the wrong case, and a scope with a trailing space. All give the same error text, so the
  // scope and settings are printed to tell the failures apart.
  const std::pair<std::string_view, json::Value> refused[] = {
      {"people", json::Value(without_ids)}, {"people", too_many}, {"people", browser}, {"Metadata", people}, {"metadata ", people}};
  for (const auto& [scope, settings] : refused)
    EXPECT_EQ(error_of(save(scope, settings)), "quillet:aiTaskSettingsInvalid") << scope << " " << json::write_compact(settings);
  EXPECT_EQ(error_of(call("get_ai_task_settings", R"({"scope":"Metadata"})")), "quillet:aiTaskSettingsInvalid");
  // Neither the refused saves nor the refused get may touch the table: the row for "people" is
  // unchanged to the letter, and no row has appeared for another scope.
  EXPECT_EQ(stored_people(), first);
  EXPECT_EQ(int_of(db_, "SELECT COUNT(*) FROM rule_settings WHERE key LIKE 'ai_task_settings_v1:%'"), 1);

  // A save answers what it stored: a blank prompt becomes the built-in one.
  json::Value blank = people;
  blank.as_object().insert("photoPrompt", json::Value("   "));
  blank.as_object().insert("apiKeyIds", json::Value(json::Array{json::Value("k1")}));
  json::Value saved = ok_value(save("people", blank));
  EXPECT_EQ(saved.find("photoPrompt")->as_string(), default_photo_prompt());
  EXPECT_EQ(member(saved, "apiKeyIds"), R"(["k1"])");
  // The legacy transport may be left out altogether once the scope has a stored row.
  EXPECT_EQ(ok_value(call("get_ai_task_settings", R"({"scope":"people"})")), saved);
}

// The model listings check their arguments before any key is tried.
TEST_F(GeminiSettingsCommands, ModelListingsNeedValidSettingsAndAnEnabledKey) {
  const std::string settings = json::write_compact(ok_value(call("get_gemini_automation_settings")));
  // No key exists yet, so getting the settings error and not the missing key error proves that the
  // scope is checked first.
  EXPECT_EQ(error_of(call_entry("list_ai_task_models", R"({"scope":"Metadata","settings":)" + settings + "}")),
            "quillet:aiTaskSettingsInvalid");
  const std::string people = json::write_compact(ok_value(call("get_ai_task_settings", R"({"scope":"people"})")));
  // With a valid scope and settings the call gets past that check and fails on the empty key pool
  // instead.
  EXPECT_EQ(error_of(call_entry("list_ai_task_models", R"({"scope":"people","settings":)" + people + "}")),
            "quillet:automationApiKeyMissing");
  EXPECT_EQ(error_of(call_entry("list_gemini_models")), "quillet:automationApiKeyMissing");

  // Keys exist, but the ones the settings name are all disabled.
  const json::Value added = ok_value(call("add_gemini_api_key", R"({"input":{"label":"A","apiKey":"AIzaSecret-1"}})"));
  // Key B stays enabled on purpose. The settings below name only the disabled key A, so the
  // expected error shows that the listing does not fall back on an enabled key the settings leave
  // out.
  ok_value(call("add_gemini_api_key", R"({"input":{"label":"B","apiKey":"AIzaSecret-2"}})"));
  const std::string id = added.as_array()[0].find("id")->as_string();
  ok_value(call("set_gemini_api_key_enabled", R"({"id":")" + id + R"(","enabled":false})"));
  json::Value only_disabled = *json::parse_json_value(people);
  only_disabled.as_object().insert("apiKeyIds", json::Value(json::Array{json::Value(id)}));
  EXPECT_EQ(error_of(call_entry("list_ai_task_models",
                                R"({"scope":"people","settings":)" + json::write_compact(only_disabled) + "}")),
            "quillet:automationApiKeyMissing");
}

}  // namespace
}  // namespace quillet::db
