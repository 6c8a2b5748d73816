// The automation module's commands as the front end's table lists them: each
// registered, in its mode, with its argument keys in order; and the argument rules
// every one of them shares (null optionals, records as arrays, unknown keys).

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "commands/command_test_support.h"
#include "db/repository/repository_test_support.h"
#include "lib/json/write.h"
#include "shell/command.h"
#include "shell/dispatch.h"

namespace quillet {
namespace {

using shell::Mode;

struct Row {
  std::string_view name;
  Mode mode;
  std::vector<std::string> keys;
};

const std::vector<Row>& table() {
  static const std::vector<Row> rows{
      // Local AI servers.
      {"get_local_ai_reasoning_options", Mode::awaited, {"settings"}},
      {"list_local_ai_models", Mode::awaited, {"settings"}},
      // AI task settings.
      {"list_ai_task_models", Mode::awaited, {"scope", "settings"}},
      {"get_ai_task_settings", Mode::blocking, {"scope", "legacyTransport"}},
      {"save_ai_task_settings", Mode::blocking, {"scope", "settings"}},
      // The automation API key.
      {"get_automation_api_key_status", Mode::blocking, {}},
      {"save_automation_api_key", Mode::blocking, {"apiKey"}},
      {"clear_automation_api_key", Mode::blocking, {}},
      // Prompts.
      {"get_automation_prompts", Mode::blocking, {}},
      {"save_automation_prompts", Mode::blocking, {"prompts"}},
      {"get_prompt_library", Mode::blocking, {}},
      {"save_prompt_variant", Mode::blocking, {"slot", "id", "name", "text", "activate"}},
      {"delete_prompt_variant", Mode::blocking, {"slot", "id"}},
      {"set_active_prompt_variant", Mode::blocking, {"slot", "id"}},
  };
  return rows;
}

TEST(AutomationCommandTable, EveryCommandIsRegisteredInItsModeWithItsKeys) {
  for (const Row& row : table()) {
    const shell::CommandSpec* spec = shell::find_command(row.name);
    ASSERT_NE(spec, nullptr) << row.name;
    EXPECT_EQ(spec->mode, row.mode) << row.name;
    EXPECT_EQ(spec->keys, row.keys) << row.name;
  }
}

using AutomationArguments = quillet::testing::CommandFixture<db::testing::RepositoryFixture>;

TEST_F(AutomationArguments, NullOptionalsRecordArraysAndUnknownKeys) {
  // A null legacy transport is not given; an unknown key is ignored.
  const json::Value derived =
      ok_value(call("get_ai_task_settings", R"({"scope":"gettyKeywords","legacyTransport":null,"extra":1})"));
  EXPECT_EQ(json::write_compact(ok_value(call("get_ai_task_settings", R"({"scope":"gettyKeywords"})"))),
            json::write_compact(derived));
  EXPECT_EQ(error_of(call("get_ai_task_settings", R"({"scope":"Metadata"})")), "quillet:aiTaskSettingsInvalid");

  // A record given as the array of its fields in order reads like its object form.
  const std::string base = "http://127.0.0.1:9";
  EXPECT_EQ(error_of(call_entry("list_local_ai_models",
                                R"({"settings":["ollama",")" + base + R"(/v1","",1,"auto"]})")),
            error_of(call_entry("list_local_ai_models", R"({"settings":{"provider":"ollama","baseUrl":")" + base +
                                                            R"(/v1","model":"","parallelism":1,"reasoningEffort":"auto"}})")));
  EXPECT_EQ(error_of(call("save_automation_api_key", R"({"apiKey":"1234567"})")), "quillet:automationApiKeyInvalid");
  EXPECT_EQ(json::write_compact(ok_value(call("get_automation_api_key_status"))), R"({"configured":false})");
}

}  // namespace
}  // namespace quillet
