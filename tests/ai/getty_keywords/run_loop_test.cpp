// Whole Getty keyword runs: a keyword source run by Node, real photos and proxies,
// and a local AI server stand-in or Gemini Web sessions of the fixture connector; the
// cache on a second run, a source that cannot run, and a cancel while another
// automation process holds the runner.

#include "ai/getty_keywords/run_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <algorithm>
#include <string>
#include <vector>

#include "runner/automation_runner/quick_runner.h"
#include "runner/automation_runner/runner_service.h"
#include "ai/getty_keywords/getty_source_fixture.h"
#include "ai/getty_keywords/run_service.h"
#include "ai/getty_keywords/run_store.h"
#include "connectors/browser_profiles.h"
#include "connectors/web_connector_fixture.h"
#include "db/automation_v2/gemini_accounts.h"
#include "db/repository/metadata/committed.h"
#include "db/repository/metadata/metadata_test_support.h"
#include "db/repository/repository_test_support.h"
#include "lib/json/parse.h"
#include "services/event_recorder.h"
#include "shell/service_parts.h"
#include "support/fake_http.h"
#include "support/recording_file_io.h"
#include "support/wait.h"

namespace quillet::ai::getty_keywords {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using db::testing::ok;

// Gemini Web sessions that answer every prompt with {"ids":[1]} behind a progress
// line and log each job they were handed into `log`.
connectors::test::WebScript answering_web_script(const fs::path& log) {
  connectors::test::WebScript script;
  script.otherwise =
      connectors::test::WebReply::answering("progress line\n" + connectors::test::gemini_response_line(R"({"ids":[1]})"));
  script.log = log.string();
  return script;
}

// A run works in the background: start() hands it to the service and returns at once, the loop
// holds the slot until it ends, and finished_run() waits for that before the result is read. SetUp
// gives each test the same source, AI server and three photos, so the tests differ only in
// settings, metadata or the loop they pass.
class GettyWholeRun : public db::testing::RepositoryFixture {
 protected:
  ServiceOptions service_options() override { return quillet::test::quick_runner_services(); }
  void SetUp() override {
    RepositoryFixture::SetUp();
    // Set before a run is created, since the loop works with these shared options; the busy-runner
    // test then changes runner_idle_wait alone.
    services().shared<GettyRunOptions>() = GettyRunOptions{20s, 20ms};
    recorder_.listen(services().events(), {std::string(kGettyKeywordsEvent)});
    test::place_getty_source(services());
    // Every request gets the same streamed reply, whatever it asks. Id 1 therefore serves both
    // questions of a file: it picks "Sunlight" from the terms under the heading, then "Cloud" from
    // the suggestions.
    server_.on([this](const httplib::Request& req, httplib::Response& res) {
      {
        // Requests are handled on the server's own threads, so the count needs the lock. The tests
        // read it only once the run is over.
        std::lock_guard lock(mu_);
        ++chats_;
      }
      res.set_content(
          "data: {\"choices\":[{\"delta\":{\"content\":\"{\\\"ids\\\":[1]}\"},\"finish_reason\":\"stop\"}],"
          "\"usage\":{\"prompt_tokens\":30,\"completion_tokens\":4}}\n\ndata: [DONE]\n\n",
          "text/event-stream");
      static_cast<void>(req);
    });
    // Each photo needs three things under one id: the file on disk, its database row and the asset
    // record passed to the run. The id is "asset-" plus the file name, as in "asset-p1.jpg", which
    // the metadata test relies on.
    for (const char* name : {"p1.jpg", "p2.jpg", "p3.jpg"}) {
      const fs::path file = dir_ / "photos" / name;
      test::write_photo(file);
      const std::string id = std::string("asset-") + name;
      add_asset(id, db::testing::AssetRow{file.string(), std::nullopt, 1});
      assets_.push_back(media::test::asset_record(id, file, models::AssetType::Image));
    }
  }
  void TearDown() override {
    // A busy job goes on until it is cancelled, so it is stopped here. The result is dropped
    // because most tests have no job left to cancel.
    static_cast<void>(runner::automation_runner::cancel_runner_job(runner(), std::nullopt));
    // The loop still uses the services while it runs, so the slot must be free before the base
    // fixture takes them down.
    EXPECT_TRUE(test::wait_until([&] { return !running(); }, 60s));
    RepositoryFixture::TearDown();
  }
  runner::automation_runner::AutomationRunnerService& runner() {
    return services().part<runner::automation_runner::AutomationRunnerService>();
  }
  GeminiAutomationSettings local_settings() {
    GeminiAutomationSettings settings = default_gemini_automation_settings();
    // Both lists are set but empty, which leaves the local server as the only AI these settings
    // name. The browser test fills in the accounts on its own copy.
    settings.api_key_ids = std::vector<std::string>{};
    settings.browser_account_ids = std::vector<std::string>{};
    settings.local_ai.provider = "lmstudio";
    settings.local_ai.base_url = server_.base() + "/v1";
    settings.local_ai.model = "vision-model";
    return settings;
  }
  // Returns the run as it was at creation. A test may pass a loop that wraps the real one to
  // change the launch or to occupy the runner first.
  GettyKeywordRun start(const GettyRunLoop& loop = run_getty_keywords) {
    return ok(create_getty_keyword_run(services(), runner(), loop, assets_, "local", local_settings()));
  }
  // The guard lives until the return, so the slot is asked while locked. A guard that tests false
  // counts as not running.
  bool running() {
    GettyKeywordRunSlot& slot = getty_run_slot(services());
    auto guard = slot.lock();
    return guard && slot.running(*guard);
  }
  // An ended run stays in the slot until the next one replaces it, so it can still be read here. A
  // run must have been created before, because the optional is dereferenced unchecked.
  GettyKeywordRun finished_run() {
    EXPECT_TRUE(test::wait_until([&] { return !running(); }, 60s));
    return *get_getty_keyword_run(services());
  }
  static std::vector<std::string> messages(const GettyKeywordRun& run, const std::string& kind) {
    std::vector<std::string> out;
    for (const GettyKeywordRunEvent& event : run.events)
      if (event.event_type == kind) out.push_back(event.message);
    return out;
  }
  // One entry per job that the source worked through. If it never ran, the file does not exist,
  // the stream fails to open and the list is empty. A busy job returns before it logs, so it is
  // not counted.
  std::vector<std::string> source_jobs() {
    std::vector<std::string> out;
    const fs::path profile = ok(connectors::automation_profile_dir(services().profile(), test::kGettySourceId));
    std::ifstream in(profile / "jobs.ndjson");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  fs::path run_folder(const GettyKeywordRun& run) {
    return services().profile().automation_inputs_dir() / "getty-keywords" / run.id;
  }

  test::FakeHttpServer server_;
  std::vector<models::Asset> assets_;
  quillet::test::EventRecorder recorder_;
  std::mutex mu_;
  int chats_ = 0;
};

TEST_F(GettyWholeRun, ThreeFilesGoThroughEveryStageAndASecondRunTakesTheCache) {
  const GettyKeywordRun started = start();
  EXPECT_EQ(started.state, "preparing");
  const GettyKeywordRun run = finished_run();

  EXPECT_EQ(run.state, "completed");
  // One message for all three files: they go to the source as a single batch, which is why
  // source_jobs() has one line further down.
  EXPECT_EQ(messages(run, "source_queued"), (std::vector<std::string>{"Collecting keyword candidates for 3 files."}));
  EXPECT_EQ(messages(run, "still_ready").size(), 3u);
  // The last count is of headings, not of their terms: "light" brings two terms but counts as 1.
  EXPECT_EQ(messages(run, "source_ready").front(),
            "p1.jpg: ZuvuRove candidates collected (2 valid, 1 suggested, 1 headings).");
  const std::vector<std::string> proxies = messages(run, "proxy_ready");
  EXPECT_EQ(proxies.size(), 3u);
  for (const std::string& message : proxies) EXPECT_TRUE(message.ends_with("(created).")) << message;
  // The free places are what is left of the 49 keywords an item may keep: 49 - 2 valid - 1
  // selected = 46.
  EXPECT_EQ(messages(run, "candidates_merged").front(),
            "p1.jpg: 2 valid terms kept, 1 AI-selected terms; 1 suggestions for 46 free places.");
  // Comparing the whole list also fixes the order in which the files finish.
  EXPECT_EQ(messages(run, "item_done"),
            (std::vector<std::string>{"p1.jpg: 4 keywords (2 valid, 1 selected, 1 added).",
                                      "p2.jpg: 4 keywords (2 valid, 1 selected, 1 added).",
                                      "p3.jpg: 4 keywords (2 valid, 1 selected, 1 added)."}));
  ASSERT_EQ(run.events.back().event_type, "run_completed");
  EXPECT_EQ(run.events.back().message, "Completed: 3 successful, 0 failed.");
  EXPECT_EQ(run.events.back().level, "info");
  for (const GettyKeywordRunItem& item : run.items) {
    EXPECT_EQ(item.state, "done") << item.file_name;
    // The order is part of the result: valid terms first, then the selected term, then the added
    // suggestion.
    EXPECT_EQ(item.final_keywords, (std::vector<std::string>{"Sky", "Blue", "Sunlight", "Cloud"}));
    EXPECT_EQ(item.removed_keywords, std::vector<std::string>{});
  }
  // Two questions per file, each answered with 30 input and 4 output tokens.
  EXPECT_EQ(run.input_tokens, 180u);
  // Three files with two questions each make six answers: 6 x 30 = 180 input tokens and 6 x 4 = 24
  // output tokens.
  EXPECT_EQ(run.output_tokens, 24u);
  // A run that ends without an error removes its whole folder, batch documents included; compare
  // the busy-runner tests, where the batch folder stays.
  EXPECT_FALSE(fs::exists(run_folder(run)));
  EXPECT_FALSE(fs::exists(services().profile().browser_runs_dir() / run.id));
  // The event is waited for, so the test does not depend on it arriving before the slot is let go.
  // An empty list or an unreadable payload only means waiting longer.
  ASSERT_TRUE(recorder_.wait_until([](const std::vector<quillet::test::EventRecorder::Event>& events) {
    if (events.empty()) return false;
    const Result<json::Value> last = json::parse_json_value(events.back().payload);
    const json::Value* type = last.ok() ? last->find("type") : nullptr;
    return type && type->is_string() && type->as_string() == "finished";
  }));
  EXPECT_EQ(source_jobs().size(), 1u);

  // The same files again: every file's candidates come from the cache.
  const GettyKeywordRun again = (start(), finished_run());
  EXPECT_EQ(again.state, "completed");
  EXPECT_EQ(messages(again, "source_cache_hit").size(), 3u);
  EXPECT_EQ(messages(again, "source_cache_hit").front(),
            "p1.jpg: ZuvuRove candidates reused from temporary cache (2 valid, 1 suggested, 1 headings).");
  EXPECT_TRUE(messages(again, "source_queued").empty());
  // Stills are made for the source, so a file whose candidates are cached needs none. Its proxy is
  // still needed for the AI and is reused as well.
  EXPECT_TRUE(messages(again, "still_ready").empty());
  for (const std::string& message : messages(again, "proxy_ready")) EXPECT_TRUE(message.ends_with("(cache).")) << message;
  // Still the one line from the first run: the source was not started again.
  EXPECT_EQ(source_jobs().size(), 1u);
}

TEST_F(GettyWholeRun, TheFilesTextsReachTheSourceAndAFailedResultItemFailsOnlyItsFile) {
  db::CommittedKeywordsRevision revision;
  // The spaces around the title and the blank keyword test the clean-up: the title arrives trimmed
  // and the blank is dropped. "blue" meets the source's "Blue" and takes its spelling.
  ok(db::write_committed_metadata(db_, db::testing::meta("asset-p1.jpg", "  Sky over a roof ", "", {"blue", " "}),
                                  revision));
  // The source script answers a file titled "fail" with a failed item, so only p2 is affected.
  ok(db::write_committed_metadata(db_, db::testing::meta("asset-p2.jpg", "fail"), revision));
  const GettyKeywordRun run = (start(), finished_run());

  EXPECT_EQ(run.state, "completed_with_errors");
  EXPECT_EQ(run.items[0].title, "Sky over a roof");
  // A keyword the file had before the run leads the kept terms.
  EXPECT_EQ(run.items[0].final_keywords, (std::vector<std::string>{"Blue", "Sky", "Sunlight", "Cloud"}));
  EXPECT_EQ(run.items[1].state, "failed");
  // The source's own error text, behind a prefix that names the stage.
  EXPECT_EQ(run.items[1].error, "Keyword source: lookup timed out");
  EXPECT_EQ(run.items[2].state, "done");
  EXPECT_EQ(run.events.back().message, "Completed: 2 successful, 1 failed.");
  EXPECT_EQ(run.events.back().level, "warning");
  // Two files with two questions each. The failed file never reaches the AI.
  EXPECT_EQ(chats_, 4);
}

TEST_F(GettyWholeRun, ASourceThatCannotRunFailsEveryFileAndTheRunLeavesNoFolder) {
  const GettyKeywordRun run = (start([](Services& services, runner::automation_runner::AutomationRunnerService& runner,
                                        const GettyRunLaunch& launch) {
                                 // The launch is const, so a copy is changed. It keeps the run id
                                 // and the stop token, and only the connector's kind no longer
                                 // fits a keyword job.
                                 GettyRunLaunch changed = launch;
                                 changed.source.kind = "metadata";
                                 run_getty_keywords(services, runner, changed);
                               }),
                               finished_run());
  EXPECT_EQ(run.state, "failed");
  for (const GettyKeywordRunItem& item : run.items)
    EXPECT_EQ(item.error, "Keyword source failed: quillet:automationJobNotRunnable") << item.file_name;
  // The failure is charged to the files, not to the run: the loop reaches its normal end, so there
  // is no "run_failed" event and the folder is removed.
  EXPECT_TRUE(messages(run, "run_failed").empty());
  EXPECT_EQ(run.events.back().message, "Completed: 0 successful, 3 failed.");
  EXPECT_EQ(run.events.back().level, "warning");
  EXPECT_FALSE(fs::exists(run_folder(run)));
  EXPECT_EQ(chats_, 0);
}

// A loop that first starts another keyword-source job, which holds the runner
// until it is cancelled, so the run finds the runner busy from its stills on.
GettyRunLoop behind_a_busy_runner(const fs::path& folder) {
  // The folder is captured by value because the loop runs after this function has returned.
  return [folder](Services& services, runner::automation_runner::AutomationRunnerService& runner,
                  const GettyRunLaunch& launch) {
    const fs::path busy_job = folder / "busy.json";
    // The stream is a temporary, so the file is closed and complete at the end of this statement,
    // before the job that reads it starts.
    std::ofstream(busy_job) << R"({"busy":true})";
    runner::automation_runner::ConnectorRunRequest request;
    request.mode = runner::automation_runner::RunMode::keyword_candidates;
    request.connector = launch.source;
    request.profile_dir = folder / "busy-profile";
    request.diagnostics_dir = folder / "busy-diagnostics";
    request.job_id = "busy-job";
    request.job_path = busy_job;
    // Must succeed before the real loop is called: only then is the runner taken when the run
    // first needs it.
    EXPECT_TRUE(runner::automation_runner::start_connector_run_with_new_id(runner, request).ok());
    run_getty_keywords(services, runner, launch);
  };
}

TEST_F(GettyWholeRun, ARunnerThatStaysBusyFailsTheRunAndKeepsItsBatchFolder) {
  // Nothing ends the busy job during this test, so the run has to give up by itself; the short
  // wait keeps that quick. TearDown cancels the job afterwards.
  services().shared<GettyRunOptions>().runner_idle_wait = 200ms;
  const GettyKeywordRun run = (start(behind_a_busy_runner(dir_.path())), finished_run());

  EXPECT_EQ(run.state, "failed");
  EXPECT_EQ(messages(run, "runner_busy"), (std::vector<std::string>{"Waiting for another automation process to finish."}));
  // Unlike a source that cannot run, a busy runner ends the run itself: the same error stands in
  // the event, on the run and on every item.
  EXPECT_EQ(messages(run, "run_failed"), (std::vector<std::string>{"quillet:automationAlreadyRunning"}));
  EXPECT_EQ(run.error, "quillet:automationAlreadyRunning");
  for (const GettyKeywordRunItem& item : run.items) EXPECT_EQ(item.error, "quillet:automationAlreadyRunning");
  EXPECT_EQ(run.events.back().message, "Completed: 0 successful, 3 failed.");
  // The job document is written before the run gets hold of the runner, so it exists although the
  // source never started.
  EXPECT_TRUE(fs::exists(run_folder(run) / "source-001" / "job.json"));
  EXPECT_FALSE(fs::exists(run_folder(run) / "stills"));
}

TEST_F(GettyWholeRun, ACancelWhileTheRunnerIsBusyEndsTheRunCancelled) {
  const GettyKeywordRun started = start(behind_a_busy_runner(dir_.path()));
  // The cancel must fall while the run is waiting for the runner. Without this wait it could hit
  // an earlier stage, before the batch folder is written.
  ASSERT_TRUE(test::wait_until([&] {
    return !messages(*get_getty_keyword_run(services()), "runner_busy").empty();
  }, 30s));
  ok(cancel_getty_keyword_run(services(), started.id));
  const GettyKeywordRun run = finished_run();

  EXPECT_EQ(run.state, "cancelled");
  // A cancel is not reported as a failure, even though it breaks off the wait.
  EXPECT_TRUE(messages(run, "run_failed").empty());
  EXPECT_EQ(messages(run, "item_cancelled"),
            (std::vector<std::string>{"p1.jpg: cancelled by user", "p2.jpg: cancelled by user",
                                      "p3.jpg: cancelled by user"}));
  EXPECT_EQ(run.events.back().message, "Run cancelled by user.");
  EXPECT_EQ(run.events.back().level, "warning");
  // The run ended with an error: its batch folder stays, its stills go.
  EXPECT_TRUE(fs::exists(run_folder(run) / "source-001" / "job.json"));
  EXPECT_FALSE(fs::exists(run_folder(run) / "stills"));
  EXPECT_TRUE(source_jobs().empty());
}

TEST_F(GettyWholeRun, GeminiWebSessionsCarryOneConversationPerFile) {
  const fs::path log = dir_ / "web.ndjson";
  // Both capabilities are needed: creation refuses a connector that can open sessions but cannot
  // hold a conversation.
  connectors::test::install_web_connector(services(), answering_web_script(log),
                                          {"browser-session-v1", "conversation-prompt-v1"});
  for (const auto& [id, label] : {std::pair{"11111111-1111-4111-8111-111111111111", "Work"},
                                  std::pair{"22222222-2222-4222-8222-222222222222", "Home"}})
    ok(db::insert_gemini_account(pool(), GeminiAccount{id, label, 0, true, std::nullopt, std::nullopt,
                                                       "2019-01-01T00:00:00+00:00", "2019-01-01T00:00:00+00:00"}));
  GeminiAutomationSettings settings = local_settings();
  settings.browser_account_ids =
      std::vector<std::string>{"11111111-1111-4111-8111-111111111111", "22222222-2222-4222-8222-222222222222"};
  // Called directly because start() always uses the "local" transport.
  ok(create_getty_keyword_run(services(), runner(), run_getty_keywords, assets_, "browser", settings));
  const GettyKeywordRun run = finished_run();

  EXPECT_EQ(run.state, "completed") << (run.error ? *run.error : std::string());
  EXPECT_EQ(messages(run, "browser_session_started"),
            (std::vector<std::string>{"Gemini Web sessions started: 2; one file per conversation."}));
  for (const GettyKeywordRunEvent& event : run.events) {
    if (event.event_type == "item_done") {
      // Which session takes which file depends on timing, so either label is right.
      EXPECT_TRUE(event.account == "Work" || event.account == "Home") << event.message;
    }
  }
  for (const GettyKeywordRunItem& item : run.items)
    EXPECT_EQ(item.final_keywords, (std::vector<std::string>{"Sky", "Blue", "Sunlight", "Cloud"}));
  EXPECT_FALSE(fs::exists(services().profile().browser_runs_dir() / run.id));

  // Six prompts in request-0001 ... request-0006 over two sessions; each
  // conversation's second prompt continues its chat without media.
  std::vector<std::string> folders;
  std::set<std::string> sessions;
  int first = 0;
  for (const json::Value& entry : connectors::test::web_log(log)) {
    const std::string folder = entry.find("folder")->as_string();
    folders.push_back(folder);
    sessions.insert(entry.find("session")->as_string());
    const json::Value& job = *entry.find("job");
    EXPECT_EQ(job.find("task")->as_string(), "conversation_prompt");
    // Only a conversation's second prompt lists the suggestions, so this text tells the two kinds
    // apart.
    const bool second = job.find("prompt")->as_string().find("Suggested keywords:") != std::string::npos;
    EXPECT_TRUE(*job.find("newChat") == json::Value(!second)) << folder;
    const json::Value* media = job.find("mediaPath");
    // A missing media path and a null one both count as no media.
    EXPECT_EQ(media != nullptr && !media->is_null(), !second) << folder;
    first += second ? 0 : 1;
  }
  // Two sessions work side by side, so the log's order can vary; sorted, the names show that each
  // number was used exactly once.
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(folders, (std::vector<std::string>{"request-0001", "request-0002", "request-0003", "request-0004",
                                               "request-0005", "request-0006"}));
  // Three first prompts out of six leave three second ones, which makes one pair per file.
  EXPECT_EQ(first, 3);
  EXPECT_EQ(sessions.size(), 2u);
}

class GettyWholeRunThroughTheSeam : public GettyWholeRun {
 protected:
  // Starts from the same options as the base fixture, so the run behaves as in the other tests and
  // only the file access is recorded.
  ServiceOptions service_options() override {
    ServiceOptions options = quillet::test::quick_runner_services();
    options.file_io = recording_;
    return options;
  }
  std::shared_ptr<quillet::test::RecordingFileIo> recording_ = std::make_shared<quillet::test::RecordingFileIo>();
};

// The job document of a batch of candidates is written through the context's seam:
// its temporary file written and flushed, renamed into place, its folder flushed.
TEST_F(GettyWholeRunThroughTheSeam, TheCandidateJobDocumentIsWrittenThroughTheContextsSeam) {
  const GettyKeywordRun run = (start(), finished_run());
  EXPECT_EQ(run.state, "completed");
  const fs::path folder = run_folder(run) / "source-001";
  std::vector<quillet::test::FileStep> steps;
  // Keeps the steps on files directly in the batch folder and those on the folder itself, as the
  // folder flush has the folder as its path. The recording outlives the folder, which is gone once
  // the run has completed.
  for (const quillet::test::FileStep& step : recording_->steps())
    if (step.path.parent_path() == folder || step.path == folder) steps.push_back(step);
  const Durability replace = Durability::replace;
  // The order matters: the temporary file is flushed before the rename, so job.json never appears
  // with partial content, and the folder is flushed last so that the rename itself is kept.
  EXPECT_EQ(steps, (std::vector<quillet::test::FileStep>{
                       {"write", folder / ".job.json.tmp", replace},
                       {"flush_file", folder / ".job.json.tmp", replace},
                       {"rename", folder / "job.json", replace},
                       {"flush_folder", folder, replace},
                   }));
}

}  // namespace
}  // namespace quillet::ai::getty_keywords
