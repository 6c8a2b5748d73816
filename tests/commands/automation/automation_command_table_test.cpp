// The automation module's commands as the front end's table lists them: each
// registered, in its mode, with its argument keys in order; and the argument rules
// every one of them shares (null optionals, records as arrays, unknown keys).

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "commands/command_test_support.h"
#include "db/repository/repository_test_support.h"
#include "lib/errors.h"
#include "lib/json/write.h"
#include "shell/command.h"
#include "shell/dispatch.h"

namespace quillet {
namespace {

using shell::Mode;

// One expected entry of the front end's command table. The test looks the entry up by name and
// compares the other two members with what is registered there.
struct Row {
  // A view, not a copy. It stays valid because the rows are filled from string literals, which
  // live as long as the program.
  std::string_view name;
  // Compared for equality with the registered mode, so moving a command from blocking to awaited,
  // for example, has to be done here as well.
  Mode mode;
  // The argument names in their registered order. An empty list means that the command is
  // registered without argument keys.
  std::vector<std::string> keys;
};

// Hands out the expected rows by reference to one shared list, so the size check and the loop in
// the test read the same data without copying it.
const std::vector<Row>& table() {
  // Built at the first call and kept until the program ends. The order of the rows carries no
  // meaning, since the lookup goes by name; the groups only help the reader. The order inside a
  // key list does matter: {"slot", "id"} and {"id", "slot"} are different expectations.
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
      {"preview_library_prompt", Mode::blocking, {"request"}},
      // Automation caches.
      {"automation_cache_stats", Mode::awaited, {}},
      {"cleanup_automation_cache", Mode::awaited, {}},
      {"cleanup_gemini_proxy_cache", Mode::awaited, {}},
      {"cleanup_automation_job_cache", Mode::awaited, {"jobId"}},
      // Gemini runs.
      {"start_gemini_run", Mode::awaited, {"request"}},
      {"retry_failed_gemini_run", Mode::awaited, {"jobId"}},
      {"regenerate_gemini_items", Mode::awaited, {"jobId", "assetIds", "hint"}},
      {"cancel_gemini_run", Mode::awaited, {"jobId"}},
      {"get_gemini_run", Mode::blocking, {"jobId"}},
      {"list_gemini_models", Mode::awaited, {}},
      {"get_gemini_automation_settings", Mode::blocking, {}},
      {"save_gemini_automation_settings", Mode::blocking, {"settings"}},
      {"prefetch_people_ai_media", Mode::blocking, {"assetIds"}},
      {"verify_people_ai_sources", Mode::blocking, {"sources"}},
      // Gemini API keys.
      {"list_gemini_api_keys", Mode::blocking, {}},
      {"add_gemini_api_key", Mode::blocking, {"input"}},
      {"delete_gemini_api_key", Mode::blocking, {"id"}},
      {"set_gemini_api_key_enabled", Mode::blocking, {"id", "enabled"}},
      {"reorder_gemini_api_keys", Mode::blocking, {"ids"}},
      {"check_gemini_api_key", Mode::awaited, {"id"}},
      {"check_all_gemini_api_keys", Mode::awaited, {}},
      // Connectors and the runner.
      {"install_automation_connector", Mode::blocking, {"request"}},
      {"inspect_automation_connector_package", Mode::blocking, {"packagePath"}},
      {"list_automation_connectors", Mode::blocking, {}},
      {"activate_automation_connector", Mode::blocking, {"connectorId", "version"}},
      {"rollback_automation_connector", Mode::blocking, {"connectorId"}},
      {"delete_automation_connector", Mode::blocking, {"connectorId"}},
      {"reset_automation_connector_profile", Mode::awaited, {"connectorId"}},
      {"start_automation_connector_login", Mode::awaited, {"connectorId"}},
      {"get_automation_runner_status", Mode::awaited, {}},
      {"list_automation_lanes", Mode::awaited, {}},
      {"cancel_automation_runner", Mode::awaited, {"jobId"}},
      // Automation jobs.
      {"create_automation_job", Mode::awaited, {"request"}},
      {"start_automation_job", Mode::awaited, {"jobId"}},
      {"validate_automation_job", Mode::blocking, {"jobId"}},
      {"get_automation_job", Mode::blocking, {"jobId"}},
      {"list_automation_jobs", Mode::blocking, {"limit"}},
      {"cancel_automation_preparation", Mode::awaited, {"jobId"}},
      // Host transfer.
      {"check_host_transfer_draft", Mode::blocking, {"draft"}},
      {"list_host_transfer_folders", Mode::blocking, {"draft", "path"}},
      {"list_host_transfer_profiles", Mode::blocking, {}},
      {"upsert_host_transfer_profile", Mode::blocking, {"profile"}},
      {"delete_host_transfer_profile", Mode::blocking, {"profileId"}},
      {"save_host_transfer_credentials", Mode::blocking, {"profileId", "username", "password"}},
      {"clear_host_transfer_credentials", Mode::blocking, {"profileId"}},
      {"reveal_host_transfer_password", Mode::blocking, {"profileId"}},
      // Getty keywords.
      {"get_getty_keyword_settings", Mode::blocking, {}},
      {"save_getty_keyword_settings", Mode::blocking, {"settings"}},
      {"start_getty_keyword_run", Mode::awaited, {"request"}},
      {"clear_getty_candidate_cache", Mode::blocking, {}},
      {"getty_candidate_cache_stats", Mode::blocking, {}},
      // Motion Array keywords and metadata shortening.
      {"get_motionarray_settings", Mode::blocking, {}},
      {"save_motionarray_settings", Mode::blocking, {"settings"}},
      {"get_motionarray_limits", Mode::blocking, {}},
      {"get_metadata_shortening_prompts", Mode::blocking, {}},
      {"save_metadata_shortening_prompts", Mode::blocking, {"prompts"}},
      {"preview_metadata_shortening_prompt", Mode::blocking, {"request"}},
      {"start_motionarray_run", Mode::awaited, {"request"}},
      // The keyword runs' state, answered in the handler itself, and the classifiers.
      {"get_getty_keyword_run", Mode::sync, {}},
      {"cancel_getty_keyword_run", Mode::sync, {"runId"}},
      {"update_getty_keyword_run_item_keywords", Mode::sync, {"runId", "assetId", "finalKeywords", "removedKeywords"}},
      {"get_motionarray_run", Mode::sync, {}},
      {"cancel_motionarray_run", Mode::sync, {"runId"}},
      {"update_motionarray_run_item_keywords", Mode::sync, {"runId", "assetId", "finalKeywords", "removedKeywords"}},
      {"get_motionarray_prompt_presets", Mode::sync, {}},
      {"get_metadata_shortening_prompt_defaults", Mode::sync, {}},
      {"classify_asset_people", Mode::awaited, {"request"}},
      {"classify_asset_categories", Mode::awaited, {"request"}},
  };
  // The reference stays valid after the return because the list is static.
  return rows;
}

// Goes from the expected rows to the registry: each row is looked up by its name, then its mode
// and its keys are compared. The fixed row count comes first, so a row that is dropped from the
// list by accident fails here instead of silently going unchecked. Adding or removing a row means
// changing that number too.
TEST(AutomationCommandTable, EveryCommandIsRegisteredInItsModeWithItsKeys) {
  // The 73 commands of the module and its ten further ones.
  EXPECT_EQ(table().size(), 83u);
  // The row's name is streamed into each check below, because the line number of a failure is the
  // same for all rows.
  for (const Row& row : table()) {
    const shell::CommandSpec* spec = shell::find_command(row.name);
    // Fatal, because the next two checks read through the pointer. A missing command therefore
    // ends the test at the first such row, and the rows after it are not looked at.
    ASSERT_NE(spec, nullptr) << row.name;
    // Not fatal, so one run reports a wrong mode and wrong keys together and still goes on to the
    // following rows.
    EXPECT_EQ(spec->mode, row.mode) << row.name;
    // Equal only when both the names and their order agree. For save_prompt_variant that means
    // slot, id, name, text, activate, in exactly this sequence.
    EXPECT_EQ(spec->keys, row.keys) << row.name;
  }
}

using AutomationArguments = quillet::testing::CommandFixture<db::testing::RepositoryFixture>;

// Checks the shared argument rules through a few commands that stand for the rest. The blocking
// ones go through call, while list_local_ai_models, which is awaited, goes through call_entry.
TEST_F(AutomationArguments, NullOptionalsRecordArraysAndUnknownKeys) {
  // A null legacy transport is not given; an unknown key is ignored.
  const json::Value derived =
      ok_value(call("get_ai_task_settings", R"({"scope":"gettyKeywords","legacyTransport":null,"extra":1})"));
  // The two answers are compared as compact JSON text, so any difference in a member or its value
  // shows. Equal text means that neither the null transport nor the key "extra" changed the
  // result.
  EXPECT_EQ(json::write_compact(ok_value(call("get_ai_task_settings", R"({"scope":"gettyKeywords"})"))),
            json::write_compact(derived));
  // The scope is a proper string here, so it is the value that is refused, and the refusal comes
  // back as the settings' own error code.
  EXPECT_EQ(error_of(call("get_ai_task_settings", R"({"scope":"Metadata"})")), "quillet:aiTaskSettingsInvalid");

  // A record given as the array of its fields in order reads like its object form.
  // Codes only: curl's detail carries the milliseconds the refused connect took.
  const std::string base = "http://127.0.0.1:9";
  // The five array elements stand for provider, baseUrl, model, parallelism and reasoningEffort,
  // in that order. The address points at a loopback port where the test needs nobody to be
  // listening, so a request that was read correctly ends in a refused connection.
  const std::string as_array =
      error_of(call_entry("list_local_ai_models", R"({"settings":["ollama",")" + base + R"(/v1","",1,"auto"]})"));
  // The same five values by name. Both forms must be kept alike, or the comparison below would no
  // longer be about the form alone.
  const std::string as_object = error_of(call_entry(
      "list_local_ai_models", R"({"settings":{"provider":"ollama","baseUrl":")" + base +
                                  R"(/v1","model":"","parallelism":1,"reasoningEffort":"auto"}})"));
  // Pins the array form to the connection error itself. Comparing only the two forms with each
  // other would also pass if both were turned down while their arguments were being read.
  EXPECT_EQ(coded_error_code(as_array), "localAiConnectionFailed") << as_array;
  // Only the codes are compared, and the full text is streamed so that a mismatch still shows the
  // detail.
  EXPECT_EQ(coded_error_code(as_array), coded_error_code(as_object)) << as_object;
  // Seven characters are refused as a key, and the refusal has to come before anything is stored,
  // which the status check that follows relies on.
  EXPECT_EQ(error_of(call("save_automation_api_key", R"({"apiKey":"1234567"})")), "quillet:automationApiKeyInvalid");
  // Called without arguments, as its empty key list allows. The answer shows that the refused key
  // left nothing behind.
  EXPECT_EQ(json::write_compact(ok_value(call("get_automation_api_key_status"))), R"({"configured":false})");
}

}  // namespace
}  // namespace quillet
