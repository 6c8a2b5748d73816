#include "ai/automation_jobs/preparation.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/automation_jobs/jobs_test_support.h"
#include "ai/run_slots/record_slot_support.h"
#include "db/repository/asset_test_support.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "services/event_recorder.h"
#include "support/cutting_file_io.h"
#include "support/wait.h"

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

// The catalog's commits fail from the moment the create checks its disk space on,
// as on a disk that fills then, until it works again. A claim refused needs two
// creates racing between their first look at the slot and their claims, which no
// test of the real program from outside can aim at: here the other claim comes in
// that window.
class PreparationOnAFillingDisk : public db::testing::RepositoryFixture {
 protected:
  ServiceOptions service_options() override { return ServiceOptions{.file_io = disk_}; }
  void SetUp() override {
    RepositoryFixture::SetUp();
    add_asset("a1");
    events_.listen(services().events());
  }
  // Creates a job of "a1" on a disk with room for it; once it is stored, the disk
  // fills and `then` runs.
  Result<AutomationJob> create_then(std::function<void()> then) {
    services().shared<FreeSpaceProbe>().set([this, then](const std::filesystem::path&) -> Result<std::uint64_t> {
      disk_->arm_fault(1, ENOSPC);
      then();
      return std::uint64_t{1} << 40;
    });
    return create_and_prepare_automation_job(services(), {{"a1"}, 1, "fixture"},
                                             {db::testing::asset_at("a1", "/r", "/r/a1", models::AssetType::Image)});
  }
  // The one job the create stored, once it reads other than "preparing".
  AutomationJob landed() {
    const std::vector<AutomationJobSummary> jobs = ok(db::list_automation_jobs(pool(), 10));
    EXPECT_EQ(jobs.size(), 1u);
    if (jobs.empty()) return {};
    AutomationJob job;
    test::wait_until([&] {
      job = stored_job(pool(), jobs.front().id);
      return job.state != "preparing";
    });
    return job;
  }
  // The payloads of the preparation events so far.
  std::vector<json::Value> told() {
    std::vector<json::Value> out;
    for (const test::EventRecorder::Event& e : events_.events())
      if (e.name == kPreparationEvent) out.push_back(*json::parse_json_value(e.payload));
    return out;
  }

  std::shared_ptr<test::CuttingFileIo> disk_ = std::make_shared<test::CuttingFileIo>();
  test::EventRecorder events_;
};

TEST_F(PreparationOnAFillingDisk, AClaimRefusedAnswersTheRefusalAndItsFailureLandsOnceThereIsRoom) {
  PreparationRunSlot& slot = preparation_slot(services());
  std::optional<run_slots::RunClaim> other;
  // Another create took the slot between this one's first look and its claim.
  const Result<AutomationJob> created = create_then([&] {
    auto guard = slot.lock();
    other = slot.claim(*guard, kOther);
  });
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error(), "quillet:automationPreparationAlreadyRunning");
  const std::vector<json::Value> events = told();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(json::write_compact(*events[0].find("type")), R"("automation_job_end_not_saved")");
  EXPECT_EQ(json::write_compact(*events[0].find("state")), R"("failed")");
  EXPECT_EQ(json::write_compact(*events[0].find("error")), R"("quillet:automationPreparationAlreadyRunning")");
  EXPECT_EQ(json::write_compact(*events[0].find("message")), R"("database or disk is full")");
  EXPECT_EQ(ok(db::list_automation_jobs(pool(), 10)).at(0).state, "preparing");

  disk_->clear_fault();
  const AutomationJob job = landed();
  EXPECT_EQ(job.state, "failed");
  EXPECT_EQ(job.error, "quillet:automationPreparationAlreadyRunning");
  release_preparation_slot(slot, kOther);
}

}  // namespace
}  // namespace quillet::ai::automation_jobs
