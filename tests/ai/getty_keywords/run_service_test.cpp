// Starting, cancelling and reviewing a Getty keyword run with a stand-in run loop:
// every check before the slot changes, one running run at a time, the slot let go
// when the loop returns, and reviews that must cover the item's candidates.

#include "ai/getty_keywords/run_service.h"

#include <gtest/gtest.h>

#include <type_traits>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "runner/automation_runner/runner_service.h"
#include "ai/getty_keywords/candidate_cache.h"
#include "ai/getty_keywords/run_store.h"
#include "connectors/installed_connector.h"
#include "db/automation_v2/gemini_api_keys.h"
#include "db/repository/asset_test_support.h"
#include "db/repository/repository_test_support.h"
#include "lib/json/parse.h"
#include "support/result_text.h"
#include "support/wait.h"

namespace quillet::ai::getty_keywords {
namespace {

// A record that holds a stop token cannot be made without one: a use that left it
// out would get a token that never stops.
static_assert(!std::is_default_constructible_v<GettyRunLaunch>);

using db::testing::assets_of;
using db::testing::ok;
using test::error_of;

// A loop that records its launch, works until released or cancelled, lets the
// test act as the run's AI, and ends the run from its items.
class LoopStandIn {
 public:
  GettyRunLoop loop() {
    return [this](Services& services, runner::automation_runner::AutomationRunnerService&, const GettyRunLaunch& launch) {
      std::unique_lock lock(mu_);
      launches_.push_back(launch);
      cv_.notify_all();
      cv_.wait(lock, launch.cancel, [&] { return released_; });
      const bool cancelled = launch.cancel.stop_requested();
      const auto work = work_;
      lock.unlock();
      if (work && !cancelled) work(services, launch);
      std::vector<GettyClosedItem> closed;
      finish_getty_run_items(services, launch.run_id, cancelled, std::nullopt, closed);
    };
  }
  void release(std::function<void(Services&, const GettyRunLaunch&)> work = {}) {
    std::lock_guard lock(mu_);
    work_ = std::move(work);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<GettyRunLaunch> launches() {
    std::lock_guard lock(mu_);
    return launches_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool released_ = false;
  std::function<void(Services&, const GettyRunLaunch&)> work_;
  std::vector<GettyRunLaunch> launches_;
};

class GettyRunService : public db::testing::RepositoryFixture {
 protected:
  void SetUp() override {
    RepositoryFixture::SetUp();
    source_ = connectors::test::metadata_manifest("didazuze-darurede", "1.4.0", connectors::test::default_files());
    source_.kind = "keyword-source";
    source_.manifest_version = 4;
    connectors::test::place_active_connector(services(), source_);
    ok(db::insert_gemini_api_key(pool(), "k1", "one"));
  }
  void TearDown() override {
    loop_.release();
    services().task_pool().wait_idle();
    RepositoryFixture::TearDown();
  }
  runner::automation_runner::AutomationRunnerService& runner() {
    return services().part<runner::automation_runner::AutomationRunnerService>();
  }
  Result<GettyKeywordRun> create(const std::vector<models::Asset>& files, std::string_view transport = "api") {
    return create_getty_keyword_run(services(), runner(), loop_.loop(), files, transport, std::nullopt);
  }
  bool running() {
    GettyKeywordRunSlot& slot = getty_run_slot(services());
    auto guard = slot.lock();
    return guard && slot.running(*guard);
  }
  // A run over a1 and a2 whose a1 ended "done" with `final` kept and `removed` left.
  GettyKeywordRun ended_run(std::vector<std::string> final, std::vector<std::string> removed) {
    const GettyKeywordRun run = ok(create(assets_of({"a1", "a2"})));
    EXPECT_TRUE(test::wait_until([&] { return loop_.launches().size() == 1; }));
    loop_.release([&](Services& services, const GettyRunLaunch& launch) {
      complete_getty_item(services, launch.run_id, "a1", final, removed);
    });
    EXPECT_TRUE(test::wait_until([&] { return !running(); }));
    return *get_getty_keyword_run(services());
  }

  AutomationConnectorManifest source_;
  LoopStandIn loop_;
};

TEST_F(GettyRunService, ARunStartsPreparingAndTakesItsConnectorLines) {
  const GettyKeywordRun run = ok(create(assets_of({"a1", "a2"})));
  EXPECT_EQ(run.state, "preparing");
  EXPECT_EQ(run.transport, "api");
  EXPECT_EQ(run.source_connector_version, "1.4.0");
  ASSERT_EQ(run.items.size(), 2u);
  EXPECT_EQ(run.items[1].state, "queued");
  EXPECT_EQ(run.items[1].file_name, "a2.jpg");
  ASSERT_EQ(run.events.size(), 1u);
  EXPECT_EQ(run.events[0].id, 1u);
  EXPECT_EQ(run.events[0].event_type, "run_created");
  EXPECT_EQ(run.events[0].message, "Run created: 2 files; keyword source didazuze-darurede 1.4.0.");

  ASSERT_TRUE(test::wait_until([&] { return loop_.launches().size() == 1; }));
  const GettyRunLaunch launch = loop_.launches()[0];
  EXPECT_EQ(launch.run_id, run.id);
  EXPECT_EQ(launch.work_dir, services().profile().automation_inputs_dir() / "getty-keywords" / run.id);
  EXPECT_EQ(launch.transport.api_keys.size(), 1u);
  EXPECT_EQ(launch.source.id, "didazuze-darurede");

  // The connector reports item 2 through its token while the loop collects.
  queue_getty_item_source(services(), run.id, "a2", launch.source);
  EXPECT_EQ(get_getty_keyword_run(services())->items[1].state, "collecting");
  forward_getty_connector_event(services(), run.id,
                                *json::parse_json_value(R"({"type":"keyword_item_completed","token":"K2"})"),
                                std::nullopt, true);
  EXPECT_EQ(get_getty_keyword_run(services())->items[1].state, "source_ready");

  // While it works: a second run, clearing the cache and reviewing are refused.
  EXPECT_EQ(error_of(create(assets_of({"a3"}))), "quillet:automationAlreadyRunning");
  EXPECT_EQ(error_of(clear_getty_candidate_cache(services())), "quillet:automationAlreadyRunning");
  EXPECT_TRUE(getty_candidate_cache_stats(services()).ok());  // reading the cache stays open
  EXPECT_EQ(error_of(update_getty_keyword_run_item_keywords(services(), run.id, "a1", {}, {})),
            "quillet:automationResultKeywordsInvalid");
  EXPECT_EQ(get_getty_keyword_run(services())->id, run.id);

  // Cancel: a stale id is refused, the run's own answers the run as it stands.
  EXPECT_EQ(error_of(cancel_getty_keyword_run(services(), "other")), "quillet:automationNotRunning");
  EXPECT_EQ(ok(cancel_getty_keyword_run(services(), run.id)).state, "preparing");
  ASSERT_TRUE(test::wait_until([&] { return !running(); }));
  EXPECT_EQ(get_getty_keyword_run(services())->state, "cancelled");
  EXPECT_EQ(error_of(cancel_getty_keyword_run(services(), run.id)), "quillet:automationNotRunning");

  // The slot is free again: the next run replaces the ended one, its log from 1.
  loop_.release();
  const GettyKeywordRun next = ok(create(assets_of({"a3"})));
  EXPECT_NE(next.id, run.id);
  ASSERT_EQ(next.events.size(), 1u);
  EXPECT_EQ(next.events[0].id, 1u);
  ASSERT_TRUE(test::wait_until([&] { return !running(); }));
  EXPECT_TRUE(clear_getty_candidate_cache(services()).ok());
}

TEST_F(GettyRunService, CreationChecksLeaveTheSlotAsItWas) {
  // A web connector that opens sessions but cannot hold a conversation.
  AutomationConnectorManifest web =
      connectors::test::metadata_manifest("gemini-web", "2.0.0", connectors::test::default_files());
  web.capabilities = {"browser-session-v1"};
  connectors::test::place_active_connector(services(), web);

  struct Case {
    std::vector<models::Asset> files;
    std::string transport;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{{{}, "api", "automation.no_assets"},
                                         {assets_of({"a1"}), "API", "quillet:automationTransportInvalid"},
                                         {assets_of({"a1"}), "local", "quillet:localAiSettingsInvalid"},
                                         {assets_of({"a1"}), "browser", "quillet:gettyKeywordsBrowserOutdated"}})
    EXPECT_EQ(error_of(create(c.files, c.transport)), c.error) << c.transport;

  // The settings' keyword source is now a connector of another kind.
  connectors::test::place_active_connector(
      services(), connectors::test::metadata_manifest("didazuze-darurede", "1.5.0", connectors::test::default_files()));
  EXPECT_EQ(error_of(create(assets_of({"a1"}))), "quillet:gettyKeywordsSourceMissing");

  EXPECT_FALSE(get_getty_keyword_run(services()).has_value());
  EXPECT_TRUE(loop_.launches().empty());
}

TEST_F(GettyRunService, AReviewMustCoverTheItemsCandidatesWithAtMost49Kept) {
  std::vector<std::string> kept;
  for (int n = 1; n <= 49; ++n) kept.push_back("Term " + std::to_string(n));
  const GettyKeywordRun run = ended_run(kept, {"Spare"});
  EXPECT_EQ(run.state, "completed_with_errors");

  // Written in other capitals and with spaces: stored in the item's spelling.
  std::vector<std::string> review = kept;
  review[0] = "  TERM 1 ";
  const GettyKeywordRun reviewed = ok(update_getty_keyword_run_item_keywords(services(), run.id, "a1", review, {"spare"}));
  EXPECT_EQ(reviewed.items[0].final_keywords, kept);
  EXPECT_EQ(reviewed.items[0].removed_keywords, std::vector<std::string>{"Spare"});

  std::vector<std::string> fifty = kept;
  fifty.push_back("Spare");
  struct Case {
    const char* label;
    std::string asset;
    std::vector<std::string> final;
    std::vector<std::string> removed;
  };
  for (const Case& c : std::vector<Case>{{"fifty kept", "a1", fifty, {}},
                                         {"one left out", "a1", kept, {}},
                                         {"in both lists", "a1", kept, {"Spare", "term 2"}},
                                         {"unknown", "a1", kept, {"Other"}},
                                         {"blank", "a1", kept, {"Spare", " "}},
                                         {"item not done", "a2", {}, {}},
                                         {"no such item", "a9", {}, {}}})
    EXPECT_EQ(error_of(update_getty_keyword_run_item_keywords(services(), run.id, c.asset, c.final, c.removed)),
              "quillet:automationResultKeywordsInvalid")
        << c.label;
  EXPECT_EQ(get_getty_keyword_run(services())->items[0].final_keywords, kept);

  // Everything removed is a review too.
  std::vector<std::string> all = kept;
  all.push_back("Spare");
  EXPECT_TRUE(ok(update_getty_keyword_run_item_keywords(services(), run.id, "a1", {}, all)).items[0].final_keywords.empty());
  EXPECT_EQ(error_of(update_getty_keyword_run_item_keywords(services(), "stale", "a1", {}, all)),
            "quillet:automationResultKeywordsInvalid");
}

}  // namespace
}  // namespace quillet::ai::getty_keywords
