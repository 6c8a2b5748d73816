// Creating, cancelling and reviewing the Motion Array run, with a stand-in run loop
// that only records what it was handed and works until the run is cancelled or the
// test ends it.

#include "ai/motion_array/run_service.h"

#include <gtest/gtest.h>

#include <type_traits>

#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runner/automation_runner/runner_service.h"
#include "ai/motion_array/run_store.h"
#include "ai/run_slots/record_slot_support.h"
#include "ai/motion_array/shortening.h"
#include "connectors/package_fixture.h"
#include "connectors/registry.h"
#include "db/automation_v2/gemini_accounts.h"
#include "db/repository/asset_test_support.h"
#include "db/repository/repository_test_support.h"
#include "lib/errors.h"
#include "models/automation/connectors.h"
#include "support/result_text.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace quillet::ai::motion_array {
namespace {

// A record that holds a stop token cannot be made without one: a use that left it
// out would get a token that never stops.
static_assert(!std::is_default_constructible_v<MotionArrayRunStart>);
static_assert(!std::is_constructible_v<MotionArrayRunStart, MotionArrayRunPlan>);

using quillet::test::error_of;
using quillet::test::write_text;

std::string code(ErrorCode c) { return coded_error_code_only(c); }

class MotionArrayRunService : public db::testing::RepositoryFixture {
 protected:
  void SetUp() override {
    RepositoryFixture::SetUp();
    runner_ = std::make_unique<runner::automation_runner::AutomationRunnerService>(services());
  }
  void TearDown() override {
    {
      std::lock_guard lock(mu_);
      ends_ = std::numeric_limits<std::size_t>::max();
      cv_.notify_all();
    }
    services().task_pool().wait_idle();
    runner_.reset();
    RepositoryFixture::TearDown();
  }
  // Valid settings of any scope whose local server has a model.
  static GeminiAutomationSettings local_settings() {
    GeminiAutomationSettings s = default_gemini_automation_settings();
    s.api_key_ids = std::vector<std::string>{};
    s.browser_account_ids = std::vector<std::string>{};
    s.local_ai.model = "qwen";
    return s;
  }
  Result<MotionArrayRun> create(std::vector<std::string> ids, std::string_view transport = "local",
                                std::optional<MetadataShorteningOptions> shortening = std::nullopt,
                                std::optional<GeminiAutomationSettings> settings = local_settings()) {
    const std::vector<models::Asset> assets = db::testing::assets_of(ids, ".mp4", models::AssetType::Video);
    const std::size_t before = started();
    Result<MotionArrayRun> created =
        create_motionarray_run(services(), *runner_, assets, transport, shortening, settings,
                               [this](Services&, MotionArrayRunStart start) {
                                 std::unique_lock lock(mu_);
                                 const std::size_t index = starts_.size();
                                 const std::stop_token cancel = start.cancel;
                                 starts_.push_back(std::move(start));
                                 cv_.notify_all();
                                 cv_.wait(lock, cancel, [&] { return ends_ > index; });
                               });
    if (created.ok()) {
      EXPECT_TRUE(test::wait_until([&] { return started() > before; }));
    }
    return created;
  }
  std::size_t started() {
    std::lock_guard lock(mu_);
    return starts_.size();
  }
  static MetadataShorteningOptions limits(std::optional<std::uint64_t> keywords, std::optional<std::uint64_t> title) {
    MetadataShorteningOptions o;
    o.keyword_limit = keywords;
    o.title_limit = title;
    return o;
  }
  // The Gemini Web connector, active, with these capabilities.
  void install_gemini_web(std::vector<std::string> capabilities) {
    const std::map<std::string, std::string> files{{"main.mjs", "export {};"}};
    AutomationConnectorManifest manifest = connectors::test::metadata_manifest("gemini-web", "1.0.0", files);
    manifest.capabilities = std::move(capabilities);
    const std::filesystem::path root = services().profile().connectors_dir();
    const std::filesystem::path folder = root / "gemini-web" / "versions" / "1.0.0";
    for (const auto& [path, content] : files) write_text(folder / path, content);
    write_text(folder / "connector.json", serialize_connector_manifest(manifest));
    write_text(folder / ".quillet-install.json",
               serialize_install_record({std::string(64, 'a'), "2025-01-31T08:15:02.123Z"}));
    auto registry = connectors::read_connector_registry(root);
    ASSERT_TRUE(registry.ok()) << registry.error();
    connectors::record_connector_activation(*registry, "gemini-web", "1.0.0");
    ASSERT_TRUE(connectors::write_connector_registry(services().file_io(), root, *registry).ok());
  }
  // What the run loop does at the end of a run.
  void end_run(std::string_view state) {
    test::end_placed_run(motionarray_run_slot(services()), std::string(state));
    std::lock_guard lock(mu_);
    ++ends_;
    cv_.notify_all();
  }

  std::unique_ptr<runner::automation_runner::AutomationRunnerService> runner_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::size_t ends_ = 0;
  std::vector<MotionArrayRunStart> starts_;
};

TEST_F(MotionArrayRunService, RefusalsStoreNothingAndStartNothing) {
  const std::string invalid_limits(kInvalidShorteningLimits);
  GeminiAutomationSettings no_model = local_settings();
  no_model.local_ai.model = "";
  struct Case {
    std::vector<std::string> ids;
    std::string transport;
    std::optional<MetadataShorteningOptions> shortening;
    std::optional<GeminiAutomationSettings> settings;
    std::string error;
  };
  const Case cases[] = {
      {{}, "local", std::nullopt, local_settings(), "automation.no_assets"},
      {{"a"}, "local", limits(std::nullopt, std::nullopt), local_settings(), invalid_limits},
      {{"a"}, "local", limits(0, 80), local_settings(), invalid_limits},
      {{"a"}, "local", limits(std::nullopt, 10001), local_settings(), invalid_limits},
      {{"a"}, "API", std::nullopt, local_settings(), code(err::automationTransportInvalid)},
      {{"a"}, "api", std::nullopt, local_settings(), code(err::automationApiKeyMissing)},
      {{"a"}, "local", std::nullopt, no_model, "<not ok>"},
  };
  for (const Case& c : cases) {
    const std::string error = error_of(create(c.ids, c.transport, c.shortening, c.settings));
    if (c.error == "<not ok>") EXPECT_NE(error, "<ok>");
    else EXPECT_EQ(error, c.error) << c.transport;
  }
  EXPECT_FALSE(get_motionarray_run(services()));
  EXPECT_TRUE(starts_.empty());
}

TEST_F(MotionArrayRunService, CreationFillsTheSlotAndHandsTheRunToTheLoop) {
  const MotionArrayRun run = db::testing::ok(create({"a", "b"}, "local", limits(std::nullopt, 10000)));
  EXPECT_EQ(run.state, "running");
  EXPECT_EQ(run.transport, "local");
  EXPECT_EQ(run.keyword_limit, 1000000000u);
  EXPECT_EQ(run.title_limit, 10000u);
  ASSERT_EQ(run.items.size(), 2u);
  EXPECT_EQ(run.items[1].asset_id, "b");
  EXPECT_EQ(run.items[1].file_name, "b.mp4");
  EXPECT_EQ(run.items[1].asset_type, models::AssetType::Video);
  EXPECT_EQ(run.items[1].state, "queued");
  ASSERT_EQ(run.events.size(), 1u);
  EXPECT_EQ(run.events[0].id, 1u);
  EXPECT_EQ(run.events[0].event_type, "run_created");
  EXPECT_EQ(run.events[0].message, "Run created: 2 files; up to 1000000000 keywords, title limit 10000.");
  EXPECT_EQ(run.created_at_utc, run.updated_at_utc);

  ASSERT_EQ(starts_.size(), 1u);
  const MotionArrayRunStart& start = starts_[0];
  EXPECT_EQ(start.run_id, run.id);
  EXPECT_EQ(start.runner, runner_.get());
  EXPECT_EQ(start.local_ai->model, "qwen");
  EXPECT_EQ(start.keyword_prompt, get_metadata_shortening_prompt_defaults().keyword_prompt);
  EXPECT_EQ(start.title_prompt, get_metadata_shortening_prompt_defaults().title_prompt);
  EXPECT_EQ(start.title_limit, 10000u);
  EXPECT_TRUE(start.shortening);
  EXPECT_EQ(start.assets.size(), 2u);

  // While it runs no second run starts, and the first stays as it was.
  EXPECT_EQ(error_of(create({"c"})), code(err::automationAlreadyRunning));
  EXPECT_EQ(get_motionarray_run(services())->id, run.id);

  // The log keeps the newest 2,000 events.
  for (int i = 0; i < 2000; ++i) record_motionarray_run_event(services(), run.id, std::nullopt, "info", "step", "m");
  const MotionArrayRun full = *get_motionarray_run(services());
  EXPECT_EQ(full.events.size(), 2000u);
  EXPECT_EQ(full.events.front().id, 2u);
  EXPECT_EQ(full.events.back().id, 2001u);

  end_run("completed");
  const MotionArrayRun next = db::testing::ok(create({"c"}, "local"));
  EXPECT_NE(next.id, run.id);
  EXPECT_EQ(next.events.front().id, 1u) << "a new run's log starts again";
  // A Motion Array run takes the stock's limits and the Motion Array prompts.
  EXPECT_EQ(next.keyword_limit, 20u);
  EXPECT_EQ(next.title_limit, 80u);
  EXPECT_EQ(starts_.back().title_prompt, default_motionarray_settings().title_retry_prompt);
  EXPECT_FALSE(starts_.back().shortening);
}

TEST_F(MotionArrayRunService, BrowserRunsNeedTheConnectorsPromptCapability) {
  EXPECT_EQ(error_of(create({"a"}, "browser")), code(err::connectorNotFound));
  install_gemini_web({"browser-session-v1", "text-prompt-v1"});
  db::testing::ok(db::insert_gemini_account(pool(), GeminiAccount{"acc", "Work", 0, true, std::nullopt, std::nullopt,
                                                                  "2019-01-01T00:00:00+00:00",
                                                                  "2019-01-01T00:00:00+00:00"}));
  GeminiAutomationSettings settings = local_settings();
  settings.browser_account_ids = std::vector<std::string>{"acc"};

  MetadataShorteningOptions with_media = limits(5, std::nullopt);
  EXPECT_EQ(error_of(create({"a"}, "browser", std::nullopt, settings)), code(err::motionArrayBrowserOutdated));
  EXPECT_EQ(error_of(create({"a"}, "browser", with_media, settings)), code(err::motionArrayBrowserOutdated));
  EXPECT_TRUE(starts_.empty());

  MetadataShorteningOptions text_only = with_media;
  text_only.attach_preview = false;
  const MotionArrayRun run = db::testing::ok(create({"a"}, "browser", text_only, settings));
  EXPECT_EQ(run.transport, "browser");
  ASSERT_EQ(starts_.size(), 1u);
  ASSERT_TRUE(starts_[0].connector);
  EXPECT_EQ(starts_[0].connector->id, "gemini-web");
  ASSERT_EQ(starts_[0].accounts.size(), 1u);
  EXPECT_EQ(starts_[0].accounts[0].id, "acc");
  EXPECT_TRUE(starts_[0].browser_mode);
}

TEST_F(MotionArrayRunService, CancelTripsTheTokenOfTheRunningRunOnly) {
  const MotionArrayRun run = db::testing::ok(create({"a"}));
  EXPECT_EQ(error_of(cancel_motionarray_run(services(), "stale")), code(err::automationNotRunning));
  EXPECT_FALSE(starts_[0].cancel.stop_requested());
  const MotionArrayRun cancelled = db::testing::ok(cancel_motionarray_run(services(), run.id));
  EXPECT_EQ(cancelled.state, "running") << "the run loop ends it";
  EXPECT_TRUE(starts_[0].cancel.stop_requested());
  end_run("cancelled");
  EXPECT_EQ(error_of(cancel_motionarray_run(services(), run.id)), code(err::automationNotRunning));
}

TEST_F(MotionArrayRunService, ReviewSplitsTheCandidatesOfADoneFile) {
  const MotionArrayRun run = db::testing::ok(create({"a", "b"}, "local", limits(2, 20)));
  const std::vector<std::string> candidates = {"Sunset", "sunset ", "Beach", "sky"};
  queue_motionarray_item_proxy(services(), run.id, "a", "A long title", candidates);
  complete_motionarray_item(services(), run.id, "a", "Short", {"Sunset", "Beach"}, {"sky"}, true, "");

  const auto review = [&](std::string_view id, std::string_view asset, std::vector<std::string> kept,
                          std::vector<std::string> removed) {
    return update_motionarray_run_item_keywords(services(), id, asset, kept, removed);
  };
  EXPECT_EQ(error_of(review(run.id, "a", {"sky", "Beach"}, {"Sunset"})), code(err::automationNotRunning))
      << "a running run is not reviewed, even a done file";
  end_run("completed_with_errors");

  const std::string invalid = code(err::automationResultKeywordsInvalid);
  struct Case {
    std::string what;
    std::string run_id;
    std::string asset;
    std::vector<std::string> kept;
    std::vector<std::string> removed;
    std::string error;
  };
  const Case refusals[] = {
      {"stale run", "other", "a", {"sky"}, {"Sunset", "Beach"}, code(err::automationNotRunning)},
      {"file not done", run.id, "b", {}, {}, invalid},
      {"unknown file", run.id, "zz", {}, {}, invalid},
      {"over the limit", run.id, "a", {"sky", "Beach", "Sunset"}, {}, invalid},
      {"in both lists", run.id, "a", {"sky", "Beach"}, {"Beach", "Sunset"}, invalid},
      {"left out", run.id, "a", {"sky"}, {"Sunset"}, invalid},
      {"unknown keyword", run.id, "a", {"sky", "moon"}, {"Sunset", "Beach"}, invalid},
      {"blank keyword", run.id, "a", {"sky", " "}, {"Sunset", "Beach"}, invalid},
  };
  for (const Case& c : refusals) EXPECT_EQ(error_of(review(c.run_id, c.asset, c.kept, c.removed)), c.error) << c.what;
  EXPECT_EQ(get_motionarray_run(services())->items[0].final_keywords, (std::vector<std::string>{"Sunset", "Beach"}))
      << "a refused review changes nothing";

  // The padded candidate is the same keyword as "Sunset": naming it once covers both.
  const MotionArrayRun reviewed = db::testing::ok(review(run.id, "a", {" SKY", "sunset"}, {"beach"}));
  const MotionArrayRunItem& item = reviewed.items[0];
  EXPECT_EQ(item.final_keywords, (std::vector<std::string>{"sky", "Sunset"}));
  EXPECT_EQ(item.removed_keywords, (std::vector<std::string>{"Beach"}));
  EXPECT_EQ(item.note, "Kept 2 of 4 keywords after review. Title shortened to 5 characters.");
  EXPECT_GE(reviewed.updated_at_utc, run.updated_at_utc);
}

}  // namespace
}  // namespace quillet::ai::motion_array
