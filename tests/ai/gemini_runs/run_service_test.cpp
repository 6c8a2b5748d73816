// The Gemini run slot: every check before the first write, one run at a time,
// the job and its settings snapshot written together, the engine handed the run,
// restarts from the snapshot, cancels that never leave an ended run "cancelling".

#include "ai/gemini_runs/run_service.h"

#include <gtest/gtest.h>

#include <type_traits>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "runner/automation_runner/runner_service.h"
#include "db/automation_v2/automation_events.h"
#include "db/automation_v2/gemini_api_keys.h"
#include "db/repository/automation_jobs/job_state.h"
#include "db/repository/automation_jobs/job_store.h"
#include "db/repository/asset_test_support.h"
#include "db/repository/repository_test_support.h"
#include "lib/errors.h"
#include "lib/json/codec.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "services/event_recorder.h"
#include "services/services.h"
#include "support/result_text.h"
#include "support/wait.h"

namespace quillet::ai::gemini_runs {
namespace {

// A record that holds a stop token cannot be made without one: a use that left it
// out would get a token that never stops.
static_assert(!std::is_constructible_v<GeminiRunLaunch, std::string, GeminiAutomationSettings, AiTransport,
                                       std::optional<models::ResolvedConnector>, std::vector<models::Asset>>);

using db::testing::assets_of;
using db::testing::ok;
using test::error_of;

// An engine that records what it was given and runs until released or cancelled.
class EngineStandIn {
 public:
  GeminiRunEngine engine() {
    return [this](Services&, runner::automation_runner::AutomationRunnerService&, const GeminiRunLaunch& launch) {
      std::unique_lock lock(mu_);
      launches_.push_back(launch);
      cv_.notify_all();
      // Waiting with a stop token is why the variable is a condition_variable_any. The wait ends
      // when release() has been called or when the token fires, and the token is then read again
      // to tell the two apart; a run both released and stopped counts as cancelled.
      cv_.wait(lock, launch.cancel, [&] { return released_; });
      if (launch.cancel.stop_requested()) cancelled_.push_back(launch.job_id);
    };
  }
  // The flag is not reset, so after one call every later launch in the same test passes the wait
  // at once. The retry test depends on this: its restarts end by themselves.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<GeminiRunLaunch> launches() {
    std::lock_guard lock(mu_);
    return launches_;
  }
  std::vector<std::string> cancelled() {
    std::lock_guard lock(mu_);
    return cancelled_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool released_ = false;
  std::vector<GeminiRunLaunch> launches_;
  std::vector<std::string> cancelled_;
};

class GeminiRunServiceTest : public db::testing::RepositoryFixture {
 protected:
  // The base fixture comes first because services() is used right after it. Listening starts
  // before a test can create a run, so the run_created event is not missed.
  void SetUp() override {
    RepositoryFixture::SetUp();
    events_.listen(services().events(), {"gemini-run-event"});
    for (const char* id : {"a1", "a2", "a3"}) add_asset(id);
  }
  // Order matters: a test may leave its engine waiting, and wait_idle would then not return, so
  // the release comes first. The base fixture is torn down last, once no engine can still be using
  // the services or engine_.
  void TearDown() override {
    engine_.release();
    services().task_pool().wait_idle();
    RepositoryFixture::TearDown();
  }

  GeminiRunContext context() {
    return GeminiRunContext{services(), services().part<runner::automation_runner::AutomationRunnerService>(),
                            engine_.engine()};
  }
  std::vector<std::string> emitted() { return events_.payloads(); }
  // True while a run holds the slot. running() takes the guard, so it is asked under the slot's
  // lock; a lock that yields no guard reads as not registered.
  bool registered() {
    GeminiRunSlot& slot = gemini_run_slot(services());
    auto guard = slot.lock();
    return guard && slot.running(*guard);
  }
  std::string job_state(const std::string& id) { return ok(db::require_automation_job(pool(), id)).state; }
  // A started API run over the given assets, its engine still working.
  AutomationJob started(const std::vector<std::string>& ids) {
    // create_gemini_run returns while the engine is still blocked on another thread, so the first
    // launch has to be awaited before a test looks into launches().
    auto job = create_gemini_run(context(), assets_of(ids), "api", std::nullopt);
    EXPECT_TRUE(job.ok()) << (job.ok() ? "" : job.error());
    EXPECT_TRUE(test::wait_until([&] { return engine_.launches().size() >= 1; }));
    return job.ok() ? *job : AutomationJob{};
  }

  EngineStandIn engine_;
  test::EventRecorder events_;
};

TEST_F(GeminiRunServiceTest, StartChecksBeforeWritingAnything) {
  struct Case {
    std::vector<models::Asset> assets;
    std::string transport;
    std::string error;
  };
  // This test has stored no key, local settings or connector, so each row stops at a different
  // check. The first row shows the order: it has neither assets nor a key, and the missing assets
  // are reported. "API" in capitals is refused, so transport names are matched by exact case.
  for (const Case& c : std::vector<Case>{
           {{}, "api", "automation.no_assets"},
           {assets_of({"a1"}), "API", "quillet:automationTransportInvalid"},
           {assets_of({"a1"}), "api", "quillet:automationApiKeyMissing"},
           {assets_of({"a1"}), "local", "quillet:localAiSettingsInvalid"},
           {assets_of({"a1"}), "browser", "quillet:connectorNotFound"},
       })
    EXPECT_EQ(error_of(create_gemini_run(context(), c.assets, c.transport, std::nullopt)), c.error) << c.transport;
  EXPECT_TRUE(ok(db::list_automation_jobs(pool(), 10)).empty());
  EXPECT_TRUE(engine_.launches().empty());
  EXPECT_FALSE(registered());

  // A key that is disabled does not count.
  ok(db::insert_gemini_api_key(pool(), "k1", "one"));
  ok(db::update_gemini_api_key_enabled(pool(), "k1", false));
  EXPECT_EQ(error_of(create_gemini_run(context(), assets_of({"a1"}), "api", std::nullopt)),
            "quillet:automationApiKeyMissing");
}

TEST_F(GeminiRunServiceTest, AStartWritesTheJobAndItsSnapshotAndHoldsTheRegistryUntilTheEngineEnds) {
  ok(db::insert_gemini_api_key(pool(), "k1", "one"));
  // The ids are given out of alphabetical order, so items[0] being a2 shows that the request's
  // order is kept and not a sorted one.
  const AutomationJob job = started({"a2", "a1"});
  EXPECT_EQ(job.state, "queued");
  EXPECT_EQ(job.connector_id, "gemini-api");
  EXPECT_EQ(job.connector_version, "builtin-v2");
  EXPECT_EQ(job.batch_size, 5u);
  ASSERT_EQ(job.items.size(), 2u);
  EXPECT_EQ(job.items[0].asset_id, "a2");
  EXPECT_EQ(job.items[1].file_name, "a1.jpg");
  EXPECT_TRUE(std::regex_match(job.items[0].identity_token, std::regex("QL-AI-[0-9a-f]{32}")));
  EXPECT_NE(job.items[0].identity_token, job.items[1].identity_token);
  EXPECT_TRUE(std::regex_match(job.created_at_utc, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));

  const GeminiRun run = ok(load_gemini_run(services(), job.id));
  EXPECT_EQ(run.job, ok(db::require_automation_job(pool(), job.id)));
  ASSERT_EQ(run.events.size(), 2u);
  EXPECT_EQ(run.events[0].event_type, "ai_run_settings_v1");
  EXPECT_EQ(run.events[1].message, "Run created: 2 files.");
  ASSERT_TRUE(run.ai_settings.has_value());
  EXPECT_EQ(engine_.launches().at(0).settings, *run.ai_settings);
  EXPECT_EQ(engine_.launches().at(0).transport, AiTransport::api);

  // One run at a time, whatever the transport.
  EXPECT_EQ(error_of(create_gemini_run(context(), assets_of({"a3"}), "local", std::nullopt)),
            "quillet:automationAlreadyRunning");
  EXPECT_EQ(ok(db::list_automation_jobs(pool(), 10)).size(), 1u);

  engine_.release();
  ASSERT_TRUE(test::wait_until([&] { return !registered(); }));
  // A free slot does not prove that the recorder already has the finished event, so that is
  // awaited separately before the payloads are compared.
  ASSERT_TRUE(events_.wait_until([](const std::vector<test::EventRecorder::Event>& events) {
    return !events.empty() && events.back().payload.find("finished") != std::string::npos;
  }));
  EXPECT_EQ(emitted().back(), R"({"jobId":")" + job.id + R"(","type":"finished"})");
  EXPECT_EQ(emitted().front().find(R"({"jobId":")" + job.id + R"(","level":"info","type":"run_created",)"), 0u);
  EXPECT_EQ(error_of(request_gemini_run_cancel(services(), job.id)), "quillet:automationNotRunning");
}

TEST_F(GeminiRunServiceTest, CancelFiresTheTokenAndNeverReopensAnEndedJob) {
  ok(db::insert_gemini_api_key(pool(), "k1", "one"));
  AutomationJob job = started({"a1"});
  EXPECT_EQ(ok(request_gemini_run_cancel(services(), job.id)).state, "cancelling");
  // The engine is not released in this test, so the token is the one thing that can end its wait
  // before TearDown; an entry in cancelled() therefore proves that the cancel reached it.
  ASSERT_TRUE(test::wait_until([&] { return !engine_.cancelled().empty(); }));
  ASSERT_TRUE(test::wait_until([&] { return !registered(); }));

  // A run that ended "validated" just before the cancel keeps its end state.
  job = started({"a2"});
  // Writes an end state while the engine still holds the slot, the moment between a run storing
  // its outcome and leaving. The cancel must return that state unchanged yet still fire the token,
  // hence the second cancelled entry below.
  ok(db::set_automation_job_state(pool(), job.id, "validated", std::nullopt));
  EXPECT_EQ(ok(request_gemini_run_cancel(services(), job.id)).state, "validated");
  ASSERT_TRUE(test::wait_until([&] { return engine_.cancelled().size() == 2; }));
  ASSERT_TRUE(test::wait_until([&] { return !registered(); }));

  // A registered run whose row is gone still stops.
  job = started({"a3"});
  db::testing::exec_ok(db_, "DELETE FROM automation_jobs WHERE id='" + job.id + "'");
  // The caller gets the missing-row error, but the token has to fire regardless; otherwise the
  // engine would go on holding the slot for a job that no longer exists.
  EXPECT_EQ(error_of(request_gemini_run_cancel(services(), job.id)), "automation.job_not_found: " + job.id);
  ASSERT_TRUE(test::wait_until([&] { return engine_.cancelled().size() == 3; }));
}

TEST_F(GeminiRunServiceTest, RetryAndRegenerationRestartFromTheSnapshot) {
  ok(db::insert_gemini_api_key(pool(), "k1", "one"));
  AutomationJob job = started({"a1", "a2"});
  engine_.release();
  ASSERT_TRUE(test::wait_until([&] { return !registered(); }));
  job = ok(db::require_automation_job(pool(), job.id));

  EXPECT_EQ(error_of(retry_failed_run_items(context(), job, assets_of({"a1"}))), "automation.no_failed_items");
  EXPECT_EQ(error_of(regenerate_run_items(context(), job, assets_of({"a1"}), "x")),
            "automation.regenerate_items_unavailable");

  ok(db::save_automation_item_result(pool(), job.items[0].id, "failed", std::nullopt, std::string("boom")));
  ok(db::save_automation_item_result(pool(), job.items[1].id, "validated", std::nullopt, std::nullopt));
  // The batch size is raised in the job row alone, while the snapshot keeps 5, so the launch below
  // shows which of the two a restart uses.
  db::testing::exec_ok(db_, "UPDATE automation_jobs SET batch_size=25, state='validated_with_errors' WHERE id='" +
                                job.id + "'");
  job = ok(db::require_automation_job(pool(), job.id));
  // The assets must be exactly the ones asked for.
  EXPECT_EQ(error_of(retry_failed_run_items(context(), job, assets_of({"a1", "a2"}))), "automation.retry_assets_missing");

  AutomationJob restarted = ok(retry_failed_run_items(context(), job, assets_of({"a1"})));
  EXPECT_EQ(restarted.state, "queued");
  EXPECT_EQ(restarted.items[0].state, "queued");
  EXPECT_EQ(restarted.items[1].state, "validated");
  ASSERT_TRUE(test::wait_until([&] { return engine_.launches().size() == 2; }));
  // The row's batch size wins over the snapshot's 5 and is then held to the largest size the
  // settings accept: 25 becomes 10.
  EXPECT_EQ(engine_.launches()[1].settings.batch_size, 10u);
  ASSERT_TRUE(test::wait_until([&] { return !registered(); }));

  // A blank hint regenerates with the prompts as they were; a real one is appended.
  ok(db::save_automation_item_result(pool(), job.items[0].id, "validated", std::nullopt, std::nullopt));
  job = ok(db::require_automation_job(pool(), job.id));
  ok(regenerate_run_items(context(), job, assets_of({"a2"}), std::string("   ")));
  ASSERT_TRUE(test::wait_until([&] { return engine_.launches().size() == 3 && !registered(); }));
  const GeminiAutomationSettings snapshot = *ok(load_gemini_run(services(), job.id)).ai_settings;
  EXPECT_EQ(engine_.launches()[2].settings.photo_prompt, snapshot.photo_prompt);

  // Marked failed this time, so regeneration is shown to take a failed item as well as the
  // validated one above.
  ok(db::save_automation_item_result(pool(), job.items[1].id, "failed", std::nullopt, std::string("again")));
  job = ok(db::require_automation_job(pool(), job.id));
  ok(regenerate_run_items(context(), job, assets_of({"a2"}), std::string("  warmer colours ")));
  ASSERT_TRUE(test::wait_until([&] { return engine_.launches().size() == 4 && !registered(); }));
  EXPECT_EQ(engine_.launches()[3].settings.video_prompt,
            snapshot.video_prompt + "\n\nAdditional instruction for these files: warmer colours");

  const std::vector<AutomationEvent> events = ok(db::list_automation_events(pool(), job.id));
  std::vector<std::string> restarts;
  // Drops the two events written when the run was created and keeps the restarts in stored order.
  // The blank hint leaves no details at all, while the real one is recorded trimmed.
  for (const AutomationEvent& e : events)
    if (e.event_type != "run_created" && e.event_type != "ai_run_settings_v1")
      restarts.push_back(e.message + (e.details ? " " + json::write_compact(*e.details) : ""));
  EXPECT_EQ(restarts, (std::vector<std::string>{"Retrying 1 failed files.", "Regenerating 1 files.",
                                                R"(Regenerating 1 files. {"hint":"warmer colours"})"}));
}

TEST_F(GeminiRunServiceTest, RestartsRefuseAChangedProviderAndAMissingSnapshot) {
  ok(db::insert_gemini_api_key(pool(), "k1", "one"));
  AutomationJob job = started({"a1"});
  engine_.release();
  ASSERT_TRUE(test::wait_until([&] { return !registered(); }));
  // A failed item makes the job eligible for a retry, so each refusal below comes from the
  // connector or the snapshot and not from a lack of failed items.
  ok(db::save_automation_item_result(pool(), ok(db::require_automation_job(pool(), job.id)).items[0].id, "failed",
                                     std::nullopt, std::string("boom")));
  job = ok(db::require_automation_job(pool(), job.id));

  // Just this copy of the job is changed, not its row: the restart reads the connector from the
  // job it is given. The copy names ollama while the snapshot is rewritten to lmstudio, and a
  // retry on a different provider is refused.
  AutomationJob local = job;
  local.connector_id = "local-ai-ollama";
  const GeminiAutomationSettings snapshot = *ok(load_gemini_run(services(), job.id)).ai_settings;
  GeminiAutomationSettings lmstudio = snapshot;
  lmstudio.local_ai.provider = "lmstudio";
  db::testing::exec_ok(db_, "UPDATE automation_events SET details_json='" + json::to_json(lmstudio) +
                                "' WHERE event_type='ai_run_settings_v1'");
  EXPECT_EQ(error_of(retry_failed_run_items(context(), local, assets_of({"a1"}))),
            "quillet:localAiRetryProviderChanged");
  AutomationJob other = job;
  other.connector_id = "someone-else";
  EXPECT_EQ(error_of(retry_failed_run_items(context(), other, assets_of({"a1"}))),
            "quillet:automationTransportInvalid");

  // Valid JSON that is not a settings record. A retry treats it like a missing snapshot, while
  // load_gemini_run reports it as invalid; once the event is gone altogether, loading succeeds
  // with no settings and the retry is still refused.
  db::testing::exec_ok(db_, "UPDATE automation_events SET details_json='{\"x\":1}' WHERE event_type='ai_run_settings_v1'");
  EXPECT_EQ(error_of(retry_failed_run_items(context(), job, assets_of({"a1"}))), "quillet:aiTaskRetrySettingsMissing");
  EXPECT_EQ(error_of(load_gemini_run(services(), job.id)), "quillet:aiTaskSettingsInvalid");
  db::testing::exec_ok(db_, "DELETE FROM automation_events WHERE event_type='ai_run_settings_v1'");
  EXPECT_EQ(error_of(retry_failed_run_items(context(), job, assets_of({"a1"}))), "quillet:aiTaskRetrySettingsMissing");
  EXPECT_EQ(ok(load_gemini_run(services(), job.id)).ai_settings, std::nullopt);
  // Still the single launch of the first run: none of the refused restarts reached the engine.
  EXPECT_EQ(engine_.launches().size(), 1u);
  EXPECT_EQ(job_state(job.id), ok(db::require_automation_job(pool(), job.id)).state);
}

TEST_F(GeminiRunServiceTest, TokenSumsCountOnlyWholeNonNegativeNumbers) {
  ok(db::insert_gemini_api_key(pool(), "k1", "one"));
  const AutomationJob job = started({"a1"});
  // Each field is judged by itself. Input keeps 7 and 11 and skips -5 and the string "9", giving
  // 18; output keeps 2 and skips 3.5. Details that are an array add nothing and do not make the
  // load fail.
  for (const char* details : {R"({"inputTokens":7,"outputTokens":2})", R"({"inputTokens":-5,"outputTokens":3.5})",
                              R"({"inputTokens":"9"})", R"([1,2])", R"({"inputTokens":11})"})
    ok(db::append_automation_event(pool(), job.id, "info", "batch_completed", "x", *json::parse_json_value(details)));
  const GeminiRun run = ok(load_gemini_run(services(), job.id));
  EXPECT_EQ(run.input_tokens, 18u);
  EXPECT_EQ(run.output_tokens, 2u);
}

}  // namespace
}  // namespace quillet::ai::gemini_runs
