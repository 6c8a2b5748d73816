#include "ai/automation_jobs/preparation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai/automation_jobs/jobs_test_support.h"
#include "ai/run_slots/record_slot_support.h"

namespace quillet::ai::automation_jobs {
namespace {

using db::testing::ok;
using quillet::test::make_stored_job;
using quillet::test::stored_job;

constexpr const char* kJob = "0a0a0a0a-0000-4000-8000-00000000000a";
constexpr const char* kOther = "0b0b0b0b-0000-4000-8000-00000000000b";

class PreparationSlot : public db::testing::RepositoryFixture {
 protected:
  void SetUp() override {
    RepositoryFixture::SetUp();
    add_asset("a1");
  }
  PreparationRunSlot& slot() { return preparation_slot(services()); }
};

TEST_F(PreparationSlot, OneJobAtATimeAndOnlyItsOwnReleaseClearsIt) {
  make_stored_job(pool(), kJob, "preparing", {"a1"});
  make_stored_job(pool(), kOther, "preparing", {"a1"});
  ok(claim_preparation_slot(services(), slot(), kJob));
  const Result<run_slots::RunClaim> second = claim_preparation_slot(services(), slot(), kOther);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "quillet:automationPreparationAlreadyRunning");
  EXPECT_EQ(stored_job(pool(), kOther).state, "failed");
  EXPECT_EQ(stored_job(pool(), kOther).error, "quillet:automationPreparationAlreadyRunning");
  EXPECT_EQ(create_and_prepare_automation_job(services(), {{"a1"}, 1, "fixture"}, {}).error(),
            "quillet:automationPreparationAlreadyRunning");

  release_preparation_slot(slot(), kOther);
  EXPECT_EQ(request_preparation_cancel(services(), kOther).error(), "quillet:automationPreparationNotRunning");
  release_preparation_slot(slot(), kJob);
  EXPECT_EQ(request_preparation_cancel(services(), kJob).error(), "quillet:automationPreparationNotRunning");
}

TEST_F(PreparationSlot, CancelSetsTheFlagOnlyWhileTheJobIsPreparing) {
  struct Case {
    std::string state;
    std::string after;
    bool flagged;
  };
  const std::vector<Case> cases = {
      {"preparing", "cancelling", true},
      // Ended before the cancel came: no "cancelling" that nothing would finish.
      {"ready", "ready", false},
      {"failed", "failed", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "1000000" + std::to_string(n++) + "-0000-4000-8000-000000000000";
    make_stored_job(pool(), id, c.state, {"a1"});
    const std::stop_source flag = ok(claim_preparation_slot(services(), slot(), id)).cancel;
    const AutomationJob job = ok(request_preparation_cancel(services(), id));
    EXPECT_EQ(job.state, c.after) << c.state;
    EXPECT_EQ(flag.stop_requested(), c.flagged) << c.state;
    // The registration stays until the preparation's thread ends.
    EXPECT_EQ(request_preparation_cancel(services(), id).ok(), true) << c.state;
    release_preparation_slot(slot(), id);
  }
}

TEST_F(PreparationSlot, ABrokenRegistryRefusesCreatesAndCancels) {
  make_stored_job(pool(), kJob, "preparing", {"a1"});
  test::break_slot_lock(slot());
  EXPECT_EQ(claim_preparation_slot(services(), slot(), kJob).error(),
            "quillet:automationPreparationAlreadyRunning");
  EXPECT_EQ(stored_job(pool(), kJob).state, "preparing");
  EXPECT_EQ(create_and_prepare_automation_job(services(), {{"a1"}, 1, "fixture"}, {}).error(),
            "quillet:automationPreparationAlreadyRunning");
  EXPECT_EQ(request_preparation_cancel(services(), kJob).error(), "quillet:automationPreparationNotRunning");
}

}  // namespace
}  // namespace quillet::ai::automation_jobs
