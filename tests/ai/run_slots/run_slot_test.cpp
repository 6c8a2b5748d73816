// A run slot: one run at a time, released once its work returns however it ends,
// stopped with its run (cancelled and waited for) and closed to later runs; the
// list of slots that says whether any run is at work; a record slot's start, log
// and cancel.

#include "ai/run_slots/run_slot.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/run_slots/record_slot.h"
#include "ai/run_slots/record_slot_support.h"
#include "db/repository/repository_test_support.h"
#include "lib/errors.h"
#include "models/automation/motion_array_run.h"
#include "services/event_recorder.h"
#include "support/wait.h"

namespace quillet::ai::run_slots {
namespace {

// Work that waits until the test lets it go or its cancel fires.
class Held {
 public:
  // Stays blocked until release() or a stop request. The wait returns its predicate's last value,
  // so cancelled_ turns true only when the stop came while released_ was still false. A test that
  // neither releases nor cancels would leave the run blocked here.
  void work(std::stop_token cancel) {
    std::unique_lock lock(mu_);
    ++started_;
    cv_.notify_all();
    cancelled_ = !cv_.wait(lock, cancel, [&] { return released_; });
  }
  // Tests wait for this before acting, so that they act on a run whose work has really begun. The
  // count is never reset, so a late look still sees the start.
  bool started() {
    return test::wait_until([&] {
      std::lock_guard lock(mu_);
      return started_ > 0;
    });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Tells something only after work() has left its wait: before that it is false for a run still
  // held as well as for one released.
  bool cancelled() {
    std::lock_guard lock(mu_);
    return cancelled_;
  }

 private:
  std::mutex mu_;
  // The _any variant is needed because std::condition_variable has no wait that takes a stop
  // token.
  std::condition_variable_any cv_;
  int started_ = 0;
  bool released_ = false;
  bool cancelled_ = false;
};

using RunSlotTest = db::testing::RepositoryFixture;

TEST_F(RunSlotTest, OneRunAtATimeAndOnlyItsOwnReleaseLetsItGo) {
  RunSlots list;
  RunSlot slot(services(), list, "test-run");
  EXPECT_FALSE(list.any_at_work());
  auto guard = slot.lock();
  ASSERT_TRUE(guard);
  const std::optional<RunClaim> first = slot.claim(*guard, "run-1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->run_id, "run-1");
  EXPECT_FALSE(slot.claim(*guard, "run-2")) << "a second run of the kind waits for none: it is refused";
  EXPECT_TRUE(slot.holds(*guard, "run-1"));
  EXPECT_FALSE(slot.cancel_of(*guard, "run-2"));
  ASSERT_TRUE(slot.cancel_of(*guard, "run-1"));
  slot.cancel_of(*guard, "run-1")->request_stop();
  EXPECT_TRUE(first->cancel.stop_requested()) << "the cancel handed out is the run's own";

  // Naming another run frees nothing, so a late release by an ended run cannot take the slot from
  // the one that followed it.
  slot.release(*guard, "run-2");
  EXPECT_TRUE(slot.running(*guard));
  slot.release(*guard, "run-1");
  EXPECT_FALSE(slot.running(*guard));
  EXPECT_FALSE(slot.cancel_of(*guard, "run-1"));
  EXPECT_TRUE(slot.claim(*guard, "run-2"));
  guard.reset();
  // run-2 was claimed and never launched, yet the list counts it: a claim alone makes a slot busy.
  EXPECT_TRUE(list.any_at_work());
}

TEST_F(RunSlotTest, ALaunchedRunLetsTheSlotGoOnceItsWorkReturnsHoweverItEnds) {
  RunSlots list;
  RunSlot slot(services(), list, "test-run");
  struct Case {
    std::string name;
    bool throws;
  };
  // Both cases share one slot, so the claim for "run-throws" succeeds only if "run-returns" has
  // let it go.
  for (const Case& c : {Case{"returns", false}, Case{"throws", true}}) {
    SCOPED_TRACE(c.name);
    Held held;
    std::mutex mu;
    std::vector<std::string> seen;
    // Kept outside the block so that the guard is gone before launch(): the callback after the
    // work takes the slot's lock itself.
    std::optional<RunClaim> claim;
    {
      auto guard = slot.lock();
      claim = slot.claim(*guard, "run-" + c.name);
    }
    ASSERT_TRUE(claim);
    // Taken before the claim is moved into launch(). The token shares the stop state, so it still
    // sees a cancel after the move.
    const std::stop_token cancel = claim->cancel.get_token();
    slot.launch(
        std::move(*claim),
        [&] {
          held.work(cancel);
          if (c.throws) throw std::runtime_error("broke");
        },
        [&] {
          auto guard = slot.lock();
          std::lock_guard hold(mu);
          // An empty guard, which means a broken lock, also counts as "slot held", so a failure to
          // lock cannot pass for a free slot.
          seen.push_back(guard && !slot.running(*guard) ? "after, slot free" : "after, slot held");
        });
    ASSERT_TRUE(held.started());
    EXPECT_TRUE(slot.at_work());
    held.release();
    ASSERT_TRUE(test::wait_until([&] {
      std::lock_guard hold(mu);
      return !seen.empty();
    }));
    EXPECT_EQ(seen, std::vector<std::string>{"after, slot free"});
    EXPECT_FALSE(held.cancelled());
    // The callback may still be returning when its entry in seen is found, so the end of the work
    // is waited for and not read just once.
    ASSERT_TRUE(test::wait_until([&] { return !slot.at_work(); }));
    // A throwing run broke nothing: the slot's lock is sound.
    EXPECT_TRUE(slot.lock().has_value());
  }
}

TEST_F(RunSlotTest, StopCancelsTheRunWaitsForItAndClosesTheSlot) {
  RunSlots list;
  RunSlot slot(services(), list, "test-run");
  Held held;
  // Written by the run and read only after stop() has waited for that run, hence no mutex.
  bool after_ran = false;
  std::optional<RunClaim> claim;
  {
    auto guard = slot.lock();
    claim = slot.claim(*guard, "run-1");
  }
  const std::stop_token cancel = claim->cancel.get_token();
  slot.launch(std::move(*claim), [&] { held.work(cancel); }, [&] { after_ran = true; });
  ASSERT_TRUE(held.started());

  // held is never released here, so the cancel is the only thing that can end the work. A stop
  // that waited without cancelling would hang.
  slot.stop();
  // Returned only once the run had ended, by its cancel.
  EXPECT_TRUE(held.cancelled());
  EXPECT_TRUE(after_ran);
  EXPECT_FALSE(slot.at_work());
  auto guard = slot.lock();
  EXPECT_FALSE(slot.claim(*guard, "run-2")) << "a stopped slot takes no run";
  guard.reset();
  // Stopping a slot that is already stopped returns as well, with no run left to wait for.
  slot.stop();

  // A run claimed but not launched is cancelled by the stop all the same.
  RunSlot other(services(), list, "test-other");
  std::optional<RunClaim> waiting;
  {
    auto g = other.lock();
    waiting = other.claim(*g, "run-3");
  }
  other.request_stop();
  // The claim kept by the test and the slot share one stop state, so the slot's request shows here
  // without any launch.
  EXPECT_TRUE(waiting->cancel.stop_requested());
}

TEST_F(RunSlotTest, ASlotWhoseLockBrokeCountsAsAtWork) {
  RunSlots list;
  RunSlot idle(services(), list, "test-idle");
  RunSlot broken(services(), list, "test-broken");
  EXPECT_FALSE(list.any_at_work());
  test::break_slot_lock(broken);
  EXPECT_FALSE(broken.lock().has_value());
  EXPECT_TRUE(broken.at_work());
  // idle is free, so this answer comes from the broken slot alone. A slot whose state cannot be
  // read is reported as busy, the cautious choice.
  EXPECT_TRUE(list.any_at_work());
  EXPECT_FALSE(idle.at_work());
}

class RecordSlotTest : public db::testing::RepositoryFixture {
 protected:
  void SetUp() override {
    RepositoryFixture::SetUp();
    // services() belongs to the base fixture, so the base set-up has to run before the recorder
    // can listen.
    told_.listen(services().events());
  }
  static MotionArrayRun run(const std::string& id) {
    MotionArrayRun r;
    r.id = id;
    r.state = "running";
    MotionArrayRunItem item;
    item.asset_id = "a";
    item.state = "queued";
    r.items.push_back(item);
    return r;
  }

  test::EventRecorder told_;
};

TEST_F(RecordSlotTest, AStartLogsItsRunWorksItAndAnnouncesItsEnd) {
  RunSlots list;
  RecordSlot<MotionArrayRun> slot(services(), list, "test-record", "test-event");
  // Each refusal has its own text, so a check on the error also tells which refusal it was.
  const Error busy{"busy"};
  const Error broken{"broken"};
  const Error gone{"gone"};
  Held held;
  const Result<MotionArrayRun> started =
      slot.start(run("run-1"), {busy, broken}, "Run created.", [&](std::stop_token cancel) { held.work(cancel); }, gone);
  ASSERT_TRUE(started.ok()) << started.error();
  ASSERT_EQ(started->events.size(), 1u);
  EXPECT_EQ(started->events[0].event_type, "run_created");
  EXPECT_EQ(started->events[0].message, "Run created.");
  // Event ids count from 1 within a run, and the record returned by the start already holds that
  // first entry.
  EXPECT_EQ(started->events[0].id, 1u);
  ASSERT_TRUE(held.started());
  EXPECT_EQ(slot.start(run("run-2"), {busy, broken}, "x", [](std::stop_token) {}, gone).error(), "busy");

  slot.update_item("run-1", "a", [](MotionArrayRunItem& item) { item.state = "done"; });
  // An update for a run that is not the slot's leaves the record alone, so the item stays "done",
  // yet it is still announced, as the third line below shows.
  slot.update_item("other", "a", [](MotionArrayRunItem& item) { item.state = "failed"; });
  EXPECT_EQ(slot.copy()->items[0].state, "done");

  // A cancel answers the run as it was when its token fired.
  EXPECT_EQ(slot.cancel("other", Error{"not running"}).error(), "not running");
  const Result<MotionArrayRun> cancelled = slot.cancel("run-1", Error{"not running"});
  ASSERT_TRUE(cancelled.ok());
  EXPECT_EQ(cancelled->state, "running");
  ASSERT_TRUE(test::wait_until([&] { return !slot.at_work(); }));
  EXPECT_TRUE(held.cancelled());
  EXPECT_EQ(slot.cancel("run-1", Error{"not running"}).error(), "not running");
  EXPECT_EQ(slot.copy()->id, "run-1") << "an ended run stays readable";

  // Four announcements: the start, the two item updates and the end. The refused start of run-2
  // and the refused cancels announce nothing.
  ASSERT_TRUE(told_.wait_for(4));
  EXPECT_EQ(told_.lines(), (std::vector<std::string>{R"(test-event {"runId":"run-1","type":"run_created"})",
                                                     R"(test-event {"runId":"run-1","type":"item_updated"})",
                                                     R"(test-event {"runId":"other","type":"item_updated"})",
                                                     R"(test-event {"runId":"run-1","type":"finished"})"}));

  // The next run's record replaces it, with a log that starts again.
  const Result<MotionArrayRun> next = slot.start(run("run-2"), {busy, broken}, "Again.", [](std::stop_token) {}, gone);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->events.front().id, 1u);
  // Lets the second run end first, so that none is at work when the lock is broken.
  ASSERT_TRUE(test::wait_until([&] { return !slot.at_work(); }));

  test::break_slot_lock(slot);
  EXPECT_EQ(slot.start(run("run-3"), {busy, broken}, "x", [](std::stop_token) {}, gone).error(), "broken");
  EXPECT_FALSE(slot.copy());
}

TEST_F(RecordSlotTest, TheLogKeepsTheNewestEventsWithTheirMessagesCut) {
  RunSlots list;
  RecordSlot<MotionArrayRun> slot(services(), list, "test-record", "test-event");
  {
    auto guard = slot.lock();
    // Puts a record in place without launching work, and with an empty log: the first event
    // recorded below gets id 1.
    ASSERT_TRUE(slot.open(*guard, run("run-1")));
  }
  // Ids run from 1 to kRunEventCap + 5. The five oldest fall out, which leaves 6 at the front. The
  // long message belongs to id 1 and goes with them, so the cut is checked on a fresh slot below.
  for (std::size_t i = 0; i < kRunEventCap + 5; ++i)
    slot.record_event("run-1", std::string("Work"), "info", "step", i == 0 ? std::string(2500, 'm') : "m");
  // An event for another run is dropped without using up an id; otherwise the last id would be one
  // higher.
  slot.record_event("other", std::nullopt, "info", "step", "dropped");
  const MotionArrayRun kept = *slot.copy();
  ASSERT_EQ(kept.events.size(), kRunEventCap);
  EXPECT_EQ(kept.events.front().id, 6u);
  EXPECT_EQ(kept.events.back().id, kRunEventCap + 5);
  EXPECT_EQ(kept.events.back().account, std::optional<std::string>("Work"));

  RecordSlot<MotionArrayRun> fresh(services(), list, "test-fresh", "test-event");
  {
    auto guard = fresh.lock();
    ASSERT_TRUE(fresh.open(*guard, run("run-2")));
  }
  fresh.record_event("run-2", std::nullopt, "info", "step", std::string(2500, 'm'));
  EXPECT_EQ(fresh.copy()->events.front().message.size(), kEventMessageChars);
}

}  // namespace
}  // namespace quillet::ai::run_slots
