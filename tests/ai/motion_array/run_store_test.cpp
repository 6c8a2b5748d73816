// What only the Motion Array run store does with its items: the values kept before
// and after, the title's shortening, a step told in a lane's name, and every item
// loading at once. What it shares with the Getty store is tested over both in
// ai/run_slots/record_slot_test.cpp.

#include "ai/motion_array/run_store.h"
#include "ai/run_slots/keyword_runs.h"
#include "ai/run_slots/record_slot_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/repository/repository_test_support.h"
#include "services/event_recorder.h"
#include "services/services.h"

namespace quillet::ai::motion_array {
namespace {

class MotionArrayRunStore : public db::testing::RepositoryFixture {
 protected:
  void SetUp() override {
    RepositoryFixture::SetUp();
    recorder_.listen(services().events(), {std::string(kMotionArrayEvent)});
  }
  // A running run over the given assets, as run creation leaves it.
  void start(const std::string& id, const std::vector<std::string>& assets) {
    test::place_running_run(motionarray_run_slot(services()),
                            test::keyword_run<MotionArrayRun>(id, "running", assets, "queued"));
  }
  MotionArrayRun run() {
    MotionArrayRunSlot& slot = motionarray_run_slot(services());
    auto guard = slot.lock();
    return *slot.record(*guard);
  }
  // The front-end events told since the last look.
  std::vector<std::string> emitted() {
    return recorder_.take_payloads();
  }

  quillet::test::EventRecorder recorder_;
};

TEST_F(MotionArrayRunStore, ItemChangesKeepTheValuesBeforeAndAfter) {
  start("run-1", {"a", "b"});
  queue_motionarray_item_proxy(services(), "run-1", "a", "Old title", {"sun", "sea"});
  EXPECT_EQ(run().items[0].state, "proxy_queued");
  EXPECT_EQ(run().items[0].before_keywords, (std::vector<std::string>{"sun", "sea"}));
  emitted();
  mark_motionarray_item_title_retry(services(), "run-1", "nope");
  EXPECT_EQ(emitted(), std::vector<std::string>{R"({"runId":"run-1","type":"item_updated"})"});
  EXPECT_EQ(run().items[1].state, "queued");

  const MotionArrayItemContext context{"a", "a.jpg", "Old title", "", {"sun", "sea"}};
  complete_motionarray_item_title(services(), "run-1", "a", "Old title", context);
  EXPECT_FALSE(run().items[0].title_shortened);
  complete_motionarray_item_title(services(), "run-1", "a", "Old", context);
  EXPECT_TRUE(run().items[0].title_shortened);
  EXPECT_EQ(run().items[0].final_keywords, context.candidate_keywords);

  set_motionarray_item_step(MotionArrayLaneContext{services(), "run-1", std::string("unknown"), {}}, context,
                            "ai_waiting", "waiting for the answer");
  EXPECT_EQ(run().items[0].state, "ai_waiting");
  EXPECT_EQ(run().events.back().account, std::nullopt);
  EXPECT_EQ(run().events.back().message, "a.jpg: waiting for the answer");

  EXPECT_TRUE(mark_motionarray_items_loading(services(), "run-1"));
  EXPECT_FALSE(mark_motionarray_items_loading(services(), "run-2"));
  EXPECT_EQ(run().items[0].state, "metadata_loading");
}

}  // namespace
}  // namespace quillet::ai::motion_array
