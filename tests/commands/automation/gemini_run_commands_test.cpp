// The Gemini run commands over the bridge: selection checks before anything is
// looked up, the run's view as the answer, retries of what failed.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "commands/command_test_support.h"
#include "db/automation_v2/gemini_api_keys.h"
#include "db/repository/repository_test_support.h"
#include "lib/json/value.h"
#include "lib/json/write.h"
#include "shell/service_parts.h"
#include "support/wait.h"

namespace quillet::db {
namespace {

using namespace quillet::db::testing;

class GeminiRunCommandsBase : public RepositoryFixture {
 protected:
  // Batches are answered by nobody: every item whose proxy was made stays where the
  // run left it. The files here do not exist, so every proxy fails.
  ServiceOptions service_options() override {
    shell::ProgramPartOptions parts;
    parts.gemini_batch_task = [](Services&, runner::automation_runner::AutomationRunnerService&,
                                 ai::gemini_runs::GeminiBatch&) {};
    return ServiceOptions{.parts = shell::program_parts(std::move(parts))};
  }
};
class GeminiRunCommands : public quillet::testing::CommandFixture<GeminiRunCommandsBase> {
 protected:
  bool run_ended() {
    auto& slot = ai::gemini_runs::gemini_run_slot(services());
    auto guard = slot.lock();
    return guard && !slot.running(*guard);
  }
};

TEST_F(GeminiRunCommands, SelectionChecksThenARunWhoseViewTheCommandsAnswer) {
  add_asset("a1");
  add_asset("a2");
  add_asset("odd", AssetRow{std::nullopt, std::nullopt, 0});
  ASSERT_TRUE(insert_gemini_api_key(pool(), "k1", "one").ok());
  for (const char* request : {R"({"request":{"assetIds":[]}})", R"({"request":{"assetIds":["a1","a1"]}})"})
    EXPECT_EQ(error_of(call_entry("start_gemini_run", request)), "automation.invalid_selection") << request;
  EXPECT_EQ(error_of(call_entry("start_gemini_run", R"({"request":{"assetIds":["a1","odd"]}})")),
            "automation.unsupported_selection");
  EXPECT_EQ(error_of(call_entry("start_gemini_run", R"({"request":{"assetIds":["a1"],"transport":"API"}})")),
            "quillet:automationTransportInvalid");
  EXPECT_EQ(int_of(db_, "SELECT COUNT(*) FROM automation_jobs"), 0);

  const json::Value started = ok_value(call_entry("start_gemini_run", R"({"request":{"assetIds":["a2","a1","nope"]}})"));
  const std::string job_id = started.find("job")->find("id")->as_string();
  EXPECT_EQ(started.find("job")->find("items")->as_array().size(), 2u);
  EXPECT_TRUE(started.find("aiSettings")->is_object());
  EXPECT_EQ(started.find("inputTokens")->as_u64(), 0u);

  // Neither file exists: both proxies fail and the run ends "failed".
  ASSERT_TRUE(test::wait_until([&] { return run_ended(); }));
  EXPECT_EQ(text_of(db_, "SELECT state FROM automation_jobs"), "failed");
  EXPECT_EQ(error_of(call_entry("cancel_gemini_run", R"({"jobId":")" + job_id + R"("})")),
            "quillet:automationNotRunning");
  const json::Value view = ok_value(call("get_gemini_run", R"({"jobId":")" + job_id + R"("})"));
  const json::Array& events = view.find("events")->as_array();
  EXPECT_EQ(events.back().find("message")->as_string(), "Completed: 0 successful, 2 failed.");
  EXPECT_EQ(error_of(call("get_gemini_run", R"({"jobId":"nope"})")), "automation.job_not_found: nope");

  // The failed items go again; regeneration needs an item that can be regenerated.
  // The view is taken once the run is launched: the job may be queued, preparing or
  // (both proxies failing at once) failed again, but the retry's own event is there.
  const json::Value retried = ok_value(call_entry("retry_failed_gemini_run", R"({"jobId":")" + job_id + R"("})"));
  const json::Array& retry_events = retried.find("events")->as_array();
  EXPECT_TRUE(std::any_of(retry_events.begin(), retry_events.end(), [](const json::Value& event) {
    return event.find("message")->as_string() == "Retrying 2 failed files.";
  })) << json::write_compact(retried);
  ASSERT_TRUE(test::wait_until([&] { return run_ended(); }));
  EXPECT_EQ(error_of(call_entry("regenerate_gemini_items", R"({"jobId":")" + job_id + R"(","assetIds":["a1","a1"]})")),
            "automation.invalid_selection");
  EXPECT_EQ(error_of(call_entry("regenerate_gemini_items", R"({"jobId":"nope","assetIds":[]})")),
            "automation.job_not_found: nope");
  const json::Value regenerated =
      ok_value(call_entry("regenerate_gemini_items", R"({"jobId":")" + job_id + R"(","assetIds":["a1"],"hint":" more "})"));
  // The view is taken once the run is launched, so the run's own first events may
  // already follow the regeneration's.
  std::vector<std::string> messages;
  std::string listed;
  for (const json::Value& event : regenerated.find("events")->as_array()) {
    messages.push_back(event.find("message")->as_string());
    listed += messages.back() + " | ";
  }
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Regenerating 1 files."), messages.end()) << listed;
}

}  // namespace
}  // namespace quillet::db
