// The Getty keyword run and its candidate cache as the front end reads them.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "ai/getty_keywords/getty_source_fixture.h"
#include "ai/getty_keywords/run_store.h"
#include "commands/command_test_support.h"
#include "db/repository/repository_test_support.h"
#include "lib/json/codec.h"
#include "lib/json/write.h"
#include "models/automation/gemini_settings.h"
#include "support/fake_http.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace quillet::db {
namespace {

using namespace quillet::db::testing;

using GettyKeywordCommands = quillet::testing::CommandFixture<RepositoryFixture>;

// An entry counts when its name is 64 hex digits, in either case, followed by ".json" in lower
// case. The two matching files hold 4 and 2 bytes, hence 6. The others hold 5 bytes each, so
// counting one by mistake would change both totals.
TEST_F(GettyKeywordCommands, CacheStatsCountOnlyEntryFiles) {
  EXPECT_EQ(json::write_compact(ok_value(call("getty_candidate_cache_stats"))), R"({"files":0,"bytes":0})");
  const auto folder = services().profile().root() / "cache" / "getty-candidates";
  const std::string key(64, 'c');
  quillet::test::write_text(folder / (key + ".json"), "1234");
  quillet::test::write_text(folder / (std::string(64, 'D') + ".json"), "12");
  quillet::test::write_text(folder / (key + ".JSON"), "99999");
  quillet::test::write_text(folder / (key + ".json.tmp"), "99999");
  quillet::test::write_text(folder / "0123.json", "99999");
  EXPECT_EQ(json::write_compact(ok_value(call("getty_candidate_cache_stats"))), R"({"files":2,"bytes":6})");
}

TEST_F(GettyKeywordCommands, BeforeAnyRunThereIsNothingToReadCancelOrReview) {
  // Having no run is a normal answer, null, while cancelling or editing without one is an error.
  EXPECT_EQ(json::write_compact(ok_value(call_entry("get_getty_keyword_run"))), "null");
  EXPECT_EQ(error_of(call_entry("cancel_getty_keyword_run", R"({"runId":"r"})")), "quillet:automationNotRunning");
  EXPECT_EQ(error_of(call_entry("update_getty_keyword_run_item_keywords",
                             R"({"runId":"r","assetId":"a","finalKeywords":[],"removedKeywords":[]})")),
            "quillet:automationResultKeywordsInvalid");
  const auto folder = services().profile().root() / "cache" / "getty-candidates";
  quillet::test::write_text(folder / (std::string(64, 'c') + ".json"), "1234");
  // Clearing answers what it removed, here one file of 4 bytes, and not what is left. The stats
  // call after it shows the empty cache.
  EXPECT_EQ(json::write_compact(ok_value(call("clear_getty_candidate_cache"))), R"({"files":1,"bytes":4})");
  EXPECT_EQ(json::write_compact(ok_value(call("getty_candidate_cache_stats"))), R"({"files":0,"bytes":0})");
}

TEST_F(GettyKeywordCommands, StartChecksTheSelectionBeforeAnyCatalogRead) {
  // This asset is in the catalog but has no file path, unlike the photos added in the run test
  // below.
  add_asset("odd", AssetRow{std::nullopt, std::nullopt, 0});
  // An empty selection and a repeated id are both refused. Asset "a" was never added, so the error
  // shows that the repeat is noticed before the id is looked up.
  for (const char* request : {R"({"request":{"assetIds":[],"transport":"api"}})",
                              R"({"request":{"assetIds":["a","a"],"transport":"api"}})"})
    EXPECT_EQ(error_of(call_entry("start_getty_keyword_run", request)), "automation.invalid_selection") << request;
  EXPECT_EQ(error_of(call_entry("start_getty_keyword_run", R"({"request":{"assetIds":["odd"],"transport":"api"}})")),
            "automation.unsupported_selection");
  // A refused start must not leave a run behind for the front end to find.
  EXPECT_EQ(json::write_compact(ok_value(call_entry("get_getty_keyword_run"))), "null");
}

TEST_F(GettyKeywordCommands, ALocalRunOverTheBridgeEndsCompletedWithTheServersTokens) {
  quillet::test::place_getty_source(services());
  quillet::test::FakeHttpServer server;
  // Every request gets this same event stream: one chunk whose content is the JSON text
  // {"ids":[1]}, with 7 prompt and 2 completion tokens, then the closing [DONE] line. The fixed
  // usage lets the token totals below count the requests.
  server.on([](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "data: {\"choices\":[{\"delta\":{\"content\":\"{\\\"ids\\\":[1]}\"},\"finish_reason\":\"stop\"}],"
        "\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":2}}\n\ndata: [DONE]\n\n",
        "text/event-stream");
  });
  std::string ids;
  for (const char* name : {"p1.jpg", "p2.jpg", "p3.jpg"}) {
    const auto file = dir_ / "photos" / name;
    quillet::test::write_photo(file);
    add_asset(name, AssetRow{file.string(), std::nullopt, 1});
    // The names are joined as quoted JSON strings, "p1.jpg","p2.jpg","p3.jpg", ready to go between
    // the brackets of assetIds.
    ids += std::string(ids.empty() ? "" : ",") + "\"" + name + "\"";
  }
  GeminiAutomationSettings settings = default_gemini_automation_settings();
  settings.api_key_ids = std::vector<std::string>{};
  settings.browser_account_ids = std::vector<std::string>{};
  settings.local_ai.provider = "lmstudio";
  // The local provider's address is the fake server, so the run sends its model requests there.
  settings.local_ai.base_url = server.base() + "/v1";
  settings.local_ai.model = "vision-model";

  const json::Value started = ok_value(call_entry(
      "start_getty_keyword_run", R"({"request":{"assetIds":[)" + ids + R"(],"transport":"local","aiSettings":)" +
                                     json::to_json(settings) + "}}"));
  // Start answers while the run is still preparing; the work goes on in the background, so the
  // result has to be waited for.
  EXPECT_EQ(started.find("state")->as_string(), "preparing");
  EXPECT_EQ(started.find("items")->as_array().size(), 3u);

  auto& slot = ai::getty_keywords::getty_run_slot(services());
  // The lock may come back empty, which counts as not finished yet, and it is released after each
  // look so the run can go on. The assertion ends the test after 60 seconds instead of reading an
  // unfinished run.
  ASSERT_TRUE(quillet::test::wait_until(
      [&] {
        auto guard = slot.lock();
        return guard && !slot.running(*guard);
      },
      std::chrono::seconds(60)));
  const json::Value run = ok_value(call_entry("get_getty_keyword_run"));
  EXPECT_EQ(run.find("state")->as_string(), "completed");
  const json::Array& events = run.find("events")->as_array();
  EXPECT_EQ(events.back().find("message")->as_string(), "Completed: 3 successful, 0 failed.");
  // The totals add up over the replies: 42 / 7 = 6 and 12 / 2 = 6, so six replies were counted for
  // three photos.
  EXPECT_EQ(run.find("inputTokens")->as_u64(), 42u);
  EXPECT_EQ(run.find("outputTokens")->as_u64(), 12u);
  // The run's own input folder, named after its id, must be gone once the run has completed.
  EXPECT_FALSE(std::filesystem::exists(services().profile().automation_inputs_dir() / "getty-keywords" /
                                       run.find("id")->as_string()));
}

}  // namespace
}  // namespace quillet::db
