// The logs of both keyword runs (Getty, Motion Array) once their slot's lock is
// broken: an event can no longer be stored, but the front end is still told of it,
// while an event of another run is dropped as before.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ai/getty_keywords/run_store.h"
#include "ai/motion_array/run_store.h"
#include "ai/run_slots/record_slot_support.h"
#include "db/repository/repository_test_support.h"
#include "services/event_recorder.h"
#include "services/services.h"

namespace quillet::ai::keyword_sources {
namespace {

class KeywordRunEvents : public db::testing::RepositoryFixture {
 protected:
  void SetUp() override {
    RepositoryFixture::SetUp();
    told_.listen(services().events());
  }
  // What the front end was told since the last look.
  std::vector<std::string> told() {
    std::vector<std::string> lines = told_.lines();
    told_.clear();
    return lines;
  }

  test::EventRecorder told_;
};

TEST_F(KeywordRunEvents, ABrokenLockStoresNothingButStillTellsTheFrontEnd) {
  struct Case {
    std::string name;
    std::string event;
    // Puts a running run "run-1" into the slot; gives the slot.
    std::function<run_slots::RunSlot&(Services&)> start;
    std::function<void(Services&, std::string_view run_id)> record;
  };
  const std::vector<Case> cases = {
      {"getty", std::string(getty_keywords::kGettyKeywordsEvent),
       [](Services& s) -> run_slots::RunSlot& {
         getty_keywords::GettyKeywordRunSlot& slot = getty_keywords::getty_run_slot(s);
         GettyKeywordRun run;
         run.id = "run-1";
         test::place_running_run(slot, std::move(run));
         return slot;
       },
       [](Services& s, std::string_view run_id) {
         getty_keywords::record_getty_run_event(s, run_id, std::nullopt, "info", "still_ready", "a.jpg: ready");
       }},
      {"motion array", std::string(motion_array::kMotionArrayEvent),
       [](Services& s) -> run_slots::RunSlot& {
         motion_array::MotionArrayRunSlot& slot = motion_array::motionarray_run_slot(s);
         MotionArrayRun run;
         run.id = "run-1";
         test::place_running_run(slot, std::move(run));
         return slot;
       },
       [](Services& s, std::string_view run_id) {
         motion_array::record_motionarray_run_event(s, run_id, std::nullopt, "info", "still_ready", "a.jpg: ready");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run_slots::RunSlot& slot = c.start(services());
    const std::string told_of_run = c.event + R"( {"runId":"run-1","type":"still_ready"})";
    c.record(services(), "run-1");
    EXPECT_EQ(told(), std::vector<std::string>{told_of_run});
    c.record(services(), "other");
    EXPECT_EQ(told(), std::vector<std::string>{});

    test::break_slot_lock(slot);
    ASSERT_FALSE(slot.lock().has_value());
    c.record(services(), "run-1");
    EXPECT_EQ(told(), std::vector<std::string>{told_of_run});
  }
}

}  // namespace
}  // namespace quillet::ai::keyword_sources
