// Whole Motion Array and shortening runs from creation to their end: real photos,
// their proxies and the `motionarray` set values of a real catalog, and a scripted
// transport in place of the AI. The end of a run (its state, closing event, the
// slot let go, the browser folder removed) after success, source checks, a
// breakdown, a cancel during a request and a cancel while the runner is busy.

#include "ai/motion_array/run_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "runner/automation_runner/quick_runner.h"
#include "runner/automation_runner/runner_service.h"
#include "ai/getty_keywords/getty_source_fixture.h"
#include "ai/motion_array/run_store.h"
#include "connectors/web_connector_fixture.h"
#include "connectors/registry.h"
#include "db/automation_v2/gemini_accounts.h"
#include "db/automation_v2/gemini_api_keys.h"
#include "db/repository/repository_test_support.h"
#include "lib/errors.h"
#include "media/media_test_support.h"
#include "media/proxy_store/ai_media_proxy.h"
#include "metadata/metadata_editing/metadata_drafts.h"
#include "shell/service_parts.h"
#include "support/result_text.h"
#include "support/wait.h"

namespace quillet::ai::motion_array {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using db::testing::ok;

constexpr const char* kWorkAccountId = "11111111-1111-4111-8111-111111111111";

// A connector whose processes wait to be stopped; a browser session also ends once
// asked to finish. It never answers: the scripted transport does.
connectors::test::WebScript idle_web_script() {
  connectors::test::WebScript script;
  script.otherwise = connectors::test::WebReply::hanging();
  return script;
}

// Requests may come from several lanes at once, so entries are added under mu_, before the answer
// is worked out. The account is the lane's and stays unset where the lane has none.
struct Sent {
  std::string file;
  std::string kind;
  std::optional<std::string> proxy_path;
  std::optional<std::string> account;
};

class MotionArrayWholeRun : public db::testing::RepositoryFixture {
 protected:
  ServiceOptions service_options() override { return quillet::test::quick_runner_services(); }
  void SetUp() override {
    RepositoryFixture::SetUp();
    // The options are set before a run starts, because the run reads them when it has to wait for
    // a busy runner. Twenty seconds leaves room for the case that is cancelled; the last test cuts
    // the limit to 200 ms for the case that must time out.
    services().shared<MotionArrayRunOptions>().runner_wait = keyword_sources::RunnerIdleWait{20s, 20ms};
  }
  void TearDown() override {
    // The result is dropped because a test may have no job left to cancel. The order matters: a
    // run held back by a busy runner can go on once the job is gone, the pool is drained after the
    // run has ended, and the base fixture comes last because that work uses its services.
    static_cast<void>(runner::automation_runner::cancel_runner_job(runner(), std::nullopt));
    EXPECT_TRUE(test::wait_until([&] { return !running(); }, 60s));
    services().task_pool().wait_idle();
    RepositoryFixture::TearDown();
  }

  runner::automation_runner::AutomationRunnerService& runner() {
    return services().part<runner::automation_runner::AutomationRunnerService>();
  }

  // A photo in the catalog whose `motionarray` set holds these values.
  void add_photo(const std::string& name, const std::string& title, const std::string& description,
                 std::vector<std::string> keywords) {
    const fs::path file = dir_ / "photos" / name;
    test::write_photo(file);
    // The same name serves as asset id, file name and key of the metadata draft. The row puts the
    // photo into the catalog, while the record in assets_ is what start() passes to the run, so
    // the run's items follow the order of these calls.
    add_asset(name, db::testing::AssetRow{file.string(), std::nullopt, 1});
    assets_.push_back(media::test::asset_record(name, file, models::AssetType::Image));
    models::MetadataSetDraft draft;
    draft.asset_id = name;
    draft.metadata_set = "motionarray";
    draft.title = {false, title};
    draft.description = {false, description};
    draft.keywords = {false, std::move(keywords)};
    ok(metadata::metadata_editing::save_metadata_set_draft(pool(), draft));
  }

  static GeminiAutomationSettings settings() {
    GeminiAutomationSettings s = default_gemini_automation_settings();
    s.api_key_ids = std::vector<std::string>{};
    s.browser_account_ids = std::vector<std::string>{};
    s.local_ai.model = "vision-model";
    s.max_attempts = 3;
    // With both transport-specific limits unset, max_attempts applies, as the "attempt 1/3" of a
    // local run shows. Keys and accounts are empty lists here; tests that need them add their own.
    s.local_max_attempts = std::nullopt;
    s.browser_max_attempts = std::nullopt;
    return s;
  }

  // The transport: answers in order, unless `respond_` decides.
  MotionArrayRequestSender sender() {
    return [this](const MotionArrayRunContext& context, const MotionArrayPreparedItem& prepared,
                  const MotionArrayLaneContext& lane, const MotionArrayRequest& request) -> Result<std::string> {
      {
        // The lock ends with this block, before respond_ is called. In the cancel test respond_
        // waits for the test, which meanwhile calls sent() and needs the same mutex; holding it
        // longer would keep the test from seeing the request it is waiting for.
        std::lock_guard lock(mu_);
        sent_.push_back({prepared.work.item.file_name, std::string(request.kind), prepared.proxy_path, lane.account_id});
      }
      if (respond_) return respond_(context, prepared);
      std::lock_guard lock(mu_);
      // An unexpected request gets an error at once instead of blocking, so a run that asks too
      // often still ends and shows it.
      if (answers_.empty()) return fail("no answer scripted");
      std::string answer = std::move(answers_.front());
      answers_.pop_front();
      return answer;
    };
  }

  MotionArrayRun start(std::string_view transport, std::optional<MetadataShorteningOptions> shortening = std::nullopt,
                       GeminiAutomationSettings ai = settings(), std::optional<MotionArrayRunLoop> loop = std::nullopt) {
    // The run goes on in the background after this returns, so tests read the outcome through
    // finished_run(). A loop given by the caller takes the place of the one built on the scripted
    // transport.
    return ok(create_motionarray_run(services(), runner(), assets_, transport, shortening, ai,
                                     loop ? *loop : motionarray_run_loop(sender())));
  }
  bool running() {
    MotionArrayRunSlot& slot = motionarray_run_slot(services());
    auto guard = slot.lock();
    return guard && slot.running(*guard);
  }
  MotionArrayRun finished_run() {
    // A timeout is recorded as a failure, but the run is still returned as it stands. The record
    // stays readable after the slot has been let go.
    EXPECT_TRUE(test::wait_until([&] { return !running(); }, 60s));
    return *get_motionarray_run(services());
  }
  static std::vector<std::string> messages(const MotionArrayRun& run, std::string_view kind) {
    std::vector<std::string> out;
    for (const KeywordRunEvent& event : run.events)
      if (event.event_type == kind) out.push_back(event.message);
    return out;
  }
  std::vector<Sent> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // The Gemini Web connector, active, and usable accounts for it ("Work" first).
  GeminiAutomationSettings browser_settings(std::vector<std::string> capabilities, std::size_t accounts = 1) {
    connectors::test::install_web_connector(services(), idle_web_script(), std::move(capabilities));
    const std::vector<std::pair<std::string, std::string>> all = {
        {kWorkAccountId, "Work"},
        {"22222222-2222-4222-8222-222222222222", "Home"},
        {"33333333-3333-4333-8333-333333333333", "Spare"}};
    GeminiAutomationSettings s = settings();
    s.browser_account_ids = std::vector<std::string>{};
    // `accounts` may be at most 3, the length of the list above. They are taken in order, so 1
    // gives "Work" alone.
    for (std::size_t i = 0; i < accounts; ++i) {
      ok(db::insert_gemini_account(pool(), GeminiAccount{all[i].first, all[i].second, static_cast<int64_t>(i), true,
                                                         std::nullopt, std::nullopt, "2019-01-01T00:00:00+00:00",
                                                         "2019-01-01T00:00:00+00:00"}));
      s.browser_account_ids->push_back(all[i].first);
    }
    return s;
  }

  std::vector<models::Asset> assets_;
  std::mutex mu_;
  std::deque<std::string> answers_;
  std::vector<Sent> sent_;
  // While this is set, answers_ is not looked at. It is called without mu_ and, with several
  // lanes, possibly from several threads, so a callback that changes its own state has to allow
  // for that.
  std::function<Result<std::string>(const MotionArrayRunContext&, const MotionArrayPreparedItem&)> respond_;
};

TEST_F(MotionArrayWholeRun, ARejectedAnswerIsAskedAgainAndTheRunCompletesOverEitherTransport) {
  ok(db::insert_gemini_api_key(pool(), "k1", "one"));
  add_photo("clip.jpg", "T", "A sunny beach.", {"Sun", "Beach", "Sea"});
  for (const std::string transport : {"local", "api"}) {
    SCOPED_TRACE(transport);
    GeminiAutomationSettings ai = settings();
    ai.api_key_ids = std::vector<std::string>{"k1"};
    {
      std::lock_guard lock(mu_);
      sent_.clear();
      // First answer: "sun" three times is one distinct keyword where three are wanted, so it is
      // rejected. Second: " SEA " is trimmed and matched to "Sea" regardless of case, "beach" and
      // "Sun" match too, and "x", which is not a source keyword, is dropped. Three of three
      // remain, spelled as in the source and in the order of the answer.
      answers_ = {R"({"keywords":["sun","sun","sun"],"title":"T"})",
                  R"({"keywords":[" SEA ","beach","Sun","x"],"title":"T"})"};
    }
    start(transport, std::nullopt, ai);
    const MotionArrayRun run = finished_run();
    EXPECT_EQ(run.state, "completed") << (run.error ? *run.error : std::string());
    const MotionArrayRunItem& item = run.items.at(0);
    EXPECT_EQ(item.final_keywords, (std::vector<std::string>{"Sea", "Beach", "Sun"}));
    EXPECT_EQ(item.note, "Kept 3 of 3 keywords.");
    EXPECT_FALSE(item.title_shortened);
    EXPECT_EQ(messages(run, "answer_rejected"),
              (std::vector<std::string>{"clip.jpg: attempt 1/3: The model returned 1 exact keywords instead of 3."}));
    EXPECT_EQ(messages(run, "metadata_loading"), (std::vector<std::string>{"Reading source metadata for 1 files."}));
    EXPECT_EQ(run.events.back().event_type, "run_completed");
    EXPECT_EQ(run.events.back().message, "Completed: 1 successful, 0 failed.");
    EXPECT_EQ(run.events.back().level, "info");
    const std::vector<Sent> requests = sent();
    ASSERT_EQ(requests.size(), 2u);
    for (const Sent& request : requests) {
      EXPECT_EQ(request.kind, "keywords");
      EXPECT_TRUE(request.proxy_path.has_value());
    }
  }
}

TEST_F(MotionArrayWholeRun, AProxyIsHeldAgainstPrunesWhileItsFileIsWithTheAI) {
  add_photo("clip.jpg", "T", "A sunny beach.", {"Sun", "Beach", "Sea"});
  bool kept = false;
  fs::path request_folder;
  respond_ = [&](const MotionArrayRunContext& context, const MotionArrayPreparedItem& prepared) -> Result<std::string> {
    // The prune runs in the middle of a request, with both numbers 0. `kept` also needs the prune
    // itself to succeed, so one that failed and for that reason deleted nothing does not count as
    // a proxy being held.
    const auto pruned = media::proxy_store::prune_ai_media_proxies(context.services, 0, 0);
    kept = pruned.ok() && prepared.proxy_path && fs::exists(*prepared.proxy_path);
    // The scripted transport writes no folder, so one is made here under the run's id; that gives
    // the end of the run something to remove.
    request_folder = context.services.profile().browser_runs_dir() / context.run.run_id / "request-0001";
    fs::create_directories(request_folder);
    return std::string(R"({"keywords":["sun","beach","sea"],"title":"T"})");
  };
  const MotionArrayRun started = start("local");
  const MotionArrayRun run = finished_run();

  EXPECT_EQ(run.state, "completed");
  EXPECT_TRUE(kept);
  // With an empty path the next check would pass without proving anything, since an empty path
  // does not exist.
  EXPECT_FALSE(request_folder.empty());
  EXPECT_FALSE(fs::exists(request_folder.parent_path()));
  // Cancelling with the id of the finished run is refused as not running: the slot was let go,
  // though the record can still be read.
  EXPECT_EQ(quillet::test::error_of(cancel_motionarray_run(services(), started.id)),
            coded_error_code_only(err::automationNotRunning));
}

TEST_F(MotionArrayWholeRun, AShorteningRunWhoseFilesAllFitFinishesWithoutTheAIOrASession) {
  // Four characters in five bytes: the limit counts characters.
  add_photo("cafe.jpg", "Café", "", {"cup", "table"});
  add_photo("sea.jpg", "Sea", "Waves.", {"sea"});
  // Both files are at or under the limits: "Café" has 4 characters for a limit of 4, and its two
  // keywords meet the limit of 2. A value equal to the limit counts as fitting, so no shortening
  // is asked for.
  MetadataShorteningOptions options;
  options.source_set = "motionarray";
  options.title_limit = 4;
  options.keyword_limit = 2;
  options.attach_preview = false;
  start("browser", options, browser_settings({"browser-session-v1", "text-prompt-v1"}));
  const MotionArrayRun run = finished_run();

  EXPECT_EQ(run.state, "completed");
  EXPECT_EQ(run.events.back().message, "Completed: 2 successful, 0 failed.");
  EXPECT_EQ(run.events.back().level, "info");
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(messages(run, "browser_session_started").empty());
  EXPECT_TRUE(messages(run, "runner_busy").empty());
  EXPECT_EQ(run.items.at(0).final_title, "Café");
  EXPECT_EQ(run.items.at(0).final_keywords, (std::vector<std::string>{"cup", "table"}));
  EXPECT_EQ(run.items.at(1).final_title, "Sea");
  for (const MotionArrayRunItem& item : run.items) EXPECT_EQ(item.state, "done") << item.file_name;
}

TEST_F(MotionArrayWholeRun, SourceChecksFailFilesBeforeAnyMediaWorkAndTheRestGoOn) {
  // The first two photos lack one thing each: keywords to choose from, or text to judge them by.
  // The third has a title and no description, which is enough.
  add_photo("empty.jpg", "T", "D", {});
  add_photo("blank.jpg", "", "", {"Sun"});
  add_photo("beach.jpg", "  Beach day  ", "", {" Sun ", "sun", "Sea", ""});
  answers_ = {R"({"keywords":["sea","sun"],"title":"Beach day"})"};
  start("local");
  const MotionArrayRun run = finished_run();

  EXPECT_EQ(run.state, "completed_with_errors");
  EXPECT_EQ(messages(run, "item_failed"),
            (std::vector<std::string>{
                "empty.jpg: The Motion Array set has no keywords to choose from.",
                "blank.jpg: The Motion Array set has neither a title nor a description to judge keywords by."}));
  EXPECT_EQ(run.items.at(0).error, "The Motion Array set has no keywords to choose from.");
  // Motion Array mode trims the title and takes each keyword once, first spelling.
  const MotionArrayRunItem& beach = run.items.at(2);
  EXPECT_EQ(beach.before_title, "Beach day");
  EXPECT_EQ(beach.before_keywords, (std::vector<std::string>{"Sun", "Sea"}));
  // The order follows the answer, "sea" before "sun", while the spelling follows the source.
  EXPECT_EQ(beach.final_keywords, (std::vector<std::string>{"Sea", "Sun"}));
  EXPECT_EQ(beach.state, "done");
  EXPECT_EQ(run.events.back().message, "Completed: 1 successful, 2 failed.");
  EXPECT_EQ(run.events.back().level, "warning");
  const std::vector<Sent> requests = sent();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].file, "beach.jpg");
}

TEST_F(MotionArrayWholeRun, ASelectionThatBreaksDownFailsTheRunWithItsDescription) {
  add_photo("clip.jpg", "T", "A sunny beach.", {"Sun", "Beach", "Sea"});
  respond_ = [](const MotionArrayRunContext&, const MotionArrayPreparedItem&) -> Result<std::string> {
    // The run has to catch this exception: its text goes into the description, the run and the
    // file are both marked failed, and the slot is still let go, or finished_run() would time out.
    throw std::runtime_error("transport crashed");
  };
  start("local");
  const MotionArrayRun run = finished_run();

  const std::string description = "The keyword selection of clip.jpg ended abnormally: transport crashed";
  EXPECT_EQ(run.state, "failed");
  EXPECT_EQ(run.error, description);
  EXPECT_EQ(run.items.at(0).state, "failed");
  EXPECT_EQ(run.items.at(0).error, description);
  EXPECT_EQ(run.events.back().message, "Completed: 0 successful, 1 failed.");
  EXPECT_EQ(run.events.back().level, "warning");
}

TEST_F(MotionArrayWholeRun, ACancelDuringARequestEndsTheRunCancelled) {
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) add_photo(name, "T", "D", {"Sun", "Sea"});
  respond_ = [](const MotionArrayRunContext& context, const MotionArrayPreparedItem&) -> Result<std::string> {
    // The request stays open until the cancel reaches the context, so that the cancel falls within
    // it. The limit of 30 s keeps a lost cancel from blocking the run for good.
    test::wait_until([&] { return context.cancelled(); }, 30s);
    return Error{coded_error_code_only(err::automationPreparationCancelled)};
  };
  const MotionArrayRun started = start("local");
  // sender() records a request before it calls respond_, so a non-empty list means that the first
  // request is under way.
  ASSERT_TRUE(test::wait_until([&] { return !sent().empty(); }, 30s));
  ok(cancel_motionarray_run(services(), started.id));
  const MotionArrayRun run = finished_run();

  EXPECT_EQ(run.state, "cancelled");
  EXPECT_EQ(run.events.back().message, "Run cancelled by user.");
  EXPECT_EQ(run.events.back().level, "warning");
  EXPECT_FALSE(run.error.has_value());
  for (const MotionArrayRunItem& item : run.items) EXPECT_EQ(item.state, "cancelled") << item.file_name;
  // The other two files end as cancelled without being sent; a cancelled run must not go on to its
  // next file.
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(MotionArrayWholeRun, GeminiWebFilesAreSelectedOnTheLanesOfOneSessionPerAccountAtMostOnePerFile) {
  add_photo("a.jpg", "T", "A sunny beach.", {"Sun", "Beach", "Sea"});
  add_photo("b.jpg", "T", "A sunny beach.", {"Sun", "Beach", "Sea"});
  respond_ = [](const MotionArrayRunContext&, const MotionArrayPreparedItem&) -> Result<std::string> {
    return std::string(R"({"keywords":["sun","beach","sea"],"title":"T"})");
  };
  // Three accounts are usable but there are two files, so min(3, 2) = 2 sessions are started and
  // "Spare" is left out.
  start("browser", std::nullopt, browser_settings({"browser-session-v1", "conversation-prompt-v1"}, 3));
  const MotionArrayRun run = finished_run();

  EXPECT_EQ(run.state, "completed") << (run.error ? *run.error : std::string());
  EXPECT_EQ(messages(run, "browser_session_started"),
            (std::vector<std::string>{"Gemini Web sessions started: 2; one media-backed prompt per request."}));
  // Which lane takes which file is not fixed, so either of the first two accounts is accepted.
  for (const Sent& request : sent()) {
    EXPECT_TRUE(request.account == kWorkAccountId || request.account == "22222222-2222-4222-8222-222222222222")
        << request.file;
    EXPECT_TRUE(request.proxy_path.has_value());
  }
  for (const KeywordRunEvent& event : run.events)
    if (event.event_type == "item_done") {
      EXPECT_TRUE(event.account == "Work" || event.account == "Home");
    }
  EXPECT_FALSE(fs::exists(services().profile().browser_runs_dir() / run.id));
  // The sessions were asked to finish and have ended with the run.
  EXPECT_TRUE(test::wait_until([&] { return !ok(runner::automation_runner::runner_status_snapshot(runner())).active; }, 30s));
}

TEST_F(MotionArrayWholeRun, ABusyRunnerHoldsAGeminiWebRunBackUntilCancelledOrTheWaitRunsOut) {
  add_photo("clip.jpg", "T", "A sunny beach.", {"Sun", "Beach", "Sea"});
  const GeminiAutomationSettings ai = browser_settings({"browser-session-v1", "conversation-prompt-v1"});
  // Another connector's job, which runs until it is stopped, takes the runner once
  // the run has been created.
  connectors::test::install_web_connector(services(), idle_web_script(), {}, "busy");
  const models::ResolvedConnector busy = ok(connectors::load_active_connector(services(), "busy"));
  const fs::path folder = dir_.path();
  // The wrapper is the loop given to the run, so it executes after the run has been created and
  // before the real loop looks at the runner. The folder is captured by copy and the rest by
  // reference; finished_run() keeps those locals in scope until the run has ended.
  const MotionArrayRunLoop behind_a_busy_runner = [&, folder](Services& services, MotionArrayRunStart launch) {
    const fs::path busy_job = folder / "busy.json";
    std::ofstream(busy_job) << "{}";
    runner::automation_runner::ConnectorRunRequest request;
    request.mode = runner::automation_runner::RunMode::job;
    request.connector = busy;
    request.profile_dir = folder / "busy-profile";
    request.diagnostics_dir = folder / "busy-diagnostics";
    request.job_id = "busy-job";
    request.job_path = busy_job;
    const auto started = runner::automation_runner::start_connector_run_with_new_id(*launch.runner, request);
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error());
    motionarray_run_loop(sender())(services, std::move(launch));
  };

  struct Case {
    std::string name;
    bool cancel;
    std::string state;
    std::optional<std::string> error;
    std::string closing;
  };
  const std::string busy_error = coded_error_code_only(err::automationAlreadyRunning);
  const std::vector<Case> cases = {
      {"cancelled while waiting", true, "cancelled", std::nullopt, "Run cancelled by user."},
      {"the wait runs out", false, "failed", busy_error, "Completed: 0 successful, 1 failed."},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // With 20 s the cancel has time to arrive before the wait runs out, and with 200 ms the other
    // case fails soon. The value is set before start(), so the new run finds it.
    services().shared<MotionArrayRunOptions>().runner_wait.limit = test.cancel ? 20s : 200ms;
    const MotionArrayRun started = start("browser", std::nullopt, ai, behind_a_busy_runner);
    if (test.cancel) {
      // The runner_busy entry shows that the run has reached its wait; a cancel before that would
      // test a different path.
      ASSERT_TRUE(test::wait_until(
          [&] { return !messages(*get_motionarray_run(services()), "runner_busy").empty(); }, 30s));
      ok(cancel_motionarray_run(services(), started.id));
    }
    const MotionArrayRun run = finished_run();

    EXPECT_EQ(run.state, test.state);
    // A cancel leaves the error unset; a wait that runs out puts the "already running" code on the
    // run and on its file.
    EXPECT_EQ(run.error, test.error);
    EXPECT_EQ(messages(run, "runner_busy"),
              (std::vector<std::string>{"Waiting for another automation process to finish."}));
    EXPECT_TRUE(messages(run, "browser_session_started").empty());
    EXPECT_EQ(run.items.at(0).state, test.cancel ? "cancelled" : "failed");
    EXPECT_EQ(run.items.at(0).error, test.error);
    EXPECT_EQ(run.events.back().message, test.closing);
    EXPECT_EQ(run.events.back().level, "warning");
    EXPECT_TRUE(sent().empty());

    // The busy job hangs until it is stopped, so it is cancelled and waited for here; otherwise
    // the next case would find the runner taken when it starts its own.
    static_cast<void>(runner::automation_runner::cancel_runner_job(runner(), std::nullopt));
    ASSERT_TRUE(test::wait_until([&] { return !ok(runner::automation_runner::runner_status_snapshot(runner())).active; }, 30s));
  }
}

}  // namespace
}  // namespace quillet::ai::motion_array
