// The Motion Array run slot: changes only for the current run, every change told to
// the front end after the lock, a bounded log, and the run's end from its items.

#include "ai/motion_array/run_store.h"
#include "ai/run_slots/record_slot_support.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "db/repository/repository_test_support.h"
#include "lib/text.h"
#include "services/services.h"

namespace quillet::ai::motion_array {
namespace {

class MotionArrayRunStore : public db::testing::RepositoryFixture {
 protected:
  void SetUp() override {
    RepositoryFixture::SetUp();
    services().events().connect([this](std::string_view name, std::string_view payload) {
      std::lock_guard lock(mu_);
      if (name == kMotionArrayEvent) emitted_.emplace_back(payload);
    });
  }
  // A running run over the given assets, as run creation leaves it.
  void start(const std::string& id, std::vector<std::string> assets) {
    MotionArrayRunSlot& slot = motionarray_run_slot(services());
    MotionArrayRun run;
    run.id = id;
    run.state = "running";
    for (std::string& asset : assets) {
      MotionArrayRunItem item;
      item.asset_id = asset;
      item.file_name = asset + ".jpg";
      item.state = "queued";
      run.items.push_back(std::move(item));
    }
    test::place_running_run(slot, std::move(run));
  }
  MotionArrayRun run() {
    MotionArrayRunSlot& slot = motionarray_run_slot(services());
    auto guard = slot.lock();
    return *slot.record(*guard);
  }
  std::vector<std::string> emitted() {
    std::lock_guard lock(mu_);
    return std::exchange(emitted_, {});
  }

  std::mutex mu_;
  std::vector<std::string> emitted_;
};

TEST_F(MotionArrayRunStore, ItemChangesApplyOnlyToTheCurrentRunButAreAlwaysTold) {
  start("run-1", {"a", "b"});
  queue_motionarray_item_proxy(services(), "run-1", "a", "Old title", {"sun", "sea"});
  mark_motionarray_item_running(services(), "run-2", "b");
  mark_motionarray_item_title_retry(services(), "run-1", "nope");
  EXPECT_EQ(emitted(), (std::vector<std::string>{R"({"runId":"run-1","type":"item_updated"})",
                                                 R"({"runId":"run-2","type":"item_updated"})",
                                                 R"({"runId":"run-1","type":"item_updated"})"}));
  EXPECT_EQ(run().items[0].state, "proxy_queued");
  EXPECT_EQ(run().items[0].before_keywords, (std::vector<std::string>{"sun", "sea"}));
  EXPECT_EQ(run().items[1].state, "queued");

  const MotionArrayItemContext context{"a", "a.jpg", "Old title", "", {"sun", "sea"}};
  complete_motionarray_item_title(services(), "run-1", "a", "Old title", context);
  EXPECT_FALSE(run().items[0].title_shortened);
  complete_motionarray_item_title(services(), "run-1", "a", "Old", context);
  EXPECT_TRUE(run().items[0].title_shortened);
  EXPECT_EQ(run().items[0].final_keywords, context.candidate_keywords);

  const MotionArrayLaneContext lane{services(), "run-1", std::string("acc-1"), {{"acc-1", "Work"}}};
  emitted();
  mark_motionarray_item_failed(lane, "b", "b.jpg", "no answer");
  EXPECT_EQ(emitted(), (std::vector<std::string>{R"({"runId":"run-1","type":"item_updated"})",
                                                 R"({"runId":"run-1","type":"item_failed"})"}));
  const MotionArrayRunEvent failed = run().events.back();
  EXPECT_EQ(failed.id, 1u);
  EXPECT_EQ(failed.level, "error");
  EXPECT_EQ(failed.message, "b.jpg: no answer");
  EXPECT_EQ(failed.account, "Work");
  set_motionarray_item_step(MotionArrayLaneContext{services(), "run-1", std::string("unknown"), {}}, context,
                            "ai_waiting", "waiting for the answer");
  EXPECT_EQ(run().items[0].state, "ai_waiting");
  EXPECT_EQ(run().events.back().account, std::nullopt);
  EXPECT_EQ(run().events.back().message, "a.jpg: waiting for the answer");
}

TEST_F(MotionArrayRunStore, TheLogKeepsItsNewestEventsWithMessagesCutAsText) {
  start("run-1", {});
  for (int i = 0; i < 2001; ++i) record_motionarray_run_event(services(), "run-1", std::nullopt, "info", "step", "x");
  EXPECT_EQ(run().events.size(), 2000u);
  EXPECT_EQ(run().events.front().id, 2u);
  record_motionarray_run_event(services(), "other", std::nullopt, "info", "step", "dropped");
  EXPECT_EQ(run().events.back().id, 2001u);

  std::string long_text;
  for (int i = 0; i < 2500; ++i) long_text += "\xC3\xA9";
  record_motionarray_run_event(services(), "run-1", std::nullopt, "info", "step", long_text);
  EXPECT_EQ(utf8_scalar_count(run().events.back().message), 2000u);
  EXPECT_EQ(run().events.back().message.size(), 4000u);

  // Connector lines: blank ones are skipped, unknown levels are info.
  forward_motionarray_connector_event(services(), "run-1", "fatal", "log", std::string("  hello  "), "Work");
  forward_motionarray_connector_event(services(), "run-1", "warning", "log", std::string("   "), std::nullopt);
  forward_motionarray_connector_event(services(), "run-2", "error", "log", std::string("other run"), std::nullopt);
  const MotionArrayRunEvent line = run().events.back();
  EXPECT_EQ(line.event_type, "connector_log");
  EXPECT_EQ(line.level, "info");
  EXPECT_EQ(line.message, "hello");
  EXPECT_EQ(line.account, "Work");

  // A second run counts its events from 1 again.
  start("run-2", {});
  record_motionarray_run_event(services(), "run-2", std::nullopt, "info", "run_created", "again");
  EXPECT_EQ(run().events.back().id, 1u);
}

TEST_F(MotionArrayRunStore, FinishingSettlesEveryUnfinishedItem) {
  struct Case {
    bool cancelled;
    std::optional<std::string> error;
    std::vector<std::string> states;
    std::string run_state;
    std::vector<std::string> item_errors;
  };
  for (const Case& c : std::vector<Case>{
           {true, std::nullopt, {"cancelled", "done", "failed"}, "cancelled", {"-", "-", "earlier"}},
           {false, std::nullopt, {"failed", "done", "failed"}, "completed_with_errors",
            {"The file was not processed.", "-", "earlier"}},
           {false, std::string("runner died"), {"failed", "done", "failed"}, "completed_with_errors",
            {"runner died", "-", "earlier"}},
       }) {
    start("run-1", {"a", "b", "c"});
    mark_motionarray_item_running(services(), "run-1", "a");
    complete_motionarray_item(services(), "run-1", "b", "T", {"k"}, {}, false, "1 keyword kept");
    mark_motionarray_item_failed(MotionArrayLaneContext{services(), "run-1", std::nullopt, {}}, "c", "c.jpg", "earlier");
    const auto finish = finish_motionarray_run_items(services(), "run-1", c.cancelled, c.error);
    ASSERT_TRUE(finish);
    EXPECT_EQ(finish->state, c.run_state);
    EXPECT_EQ(finish->done, 1u);
    EXPECT_EQ(finish->failed, 2u);
    std::vector<std::string> states, errors;
    for (const auto& item : run().items) {
      states.push_back(item.state);
      errors.push_back(item.error.value_or("-"));
    }
    EXPECT_EQ(states, c.states);
    EXPECT_EQ(errors, c.item_errors);
    EXPECT_EQ(run().error, c.cancelled ? std::nullopt : c.error);
  }
  start("run-1", {"a"});
  EXPECT_EQ(finish_motionarray_run_items(services(), "run-1", false, std::nullopt)->state, "failed");
  EXPECT_FALSE(finish_motionarray_run_items(services(), "run-9", false, std::nullopt));
  add_motionarray_run_tokens(services(), "run-1", UINT64_MAX - 1, 5);
  add_motionarray_run_tokens(services(), "run-1", 5, 5);
  EXPECT_EQ(run().input_tokens, UINT64_MAX);
  EXPECT_EQ(run().output_tokens, 10u);
  EXPECT_TRUE(mark_motionarray_items_loading(services(), "run-1"));
  EXPECT_FALSE(mark_motionarray_items_loading(services(), "run-2"));
  EXPECT_EQ(run().items[0].state, "metadata_loading");
}

}  // namespace
}  // namespace quillet::ai::motion_array
