// The keeper of run writes over rows of its own: a shared "disk" that refuses every
// write while it is full, and a log of what landed, in order.

#include "services/run_keeper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "support/wait.h"

namespace quillet {
namespace {

struct Disk {
  std::mutex mu;
  bool full = false;
  std::vector<std::string> landed;

  RunKeeper::Write write(std::string what, bool lands = true) {
    return [this, what, lands]() -> Result<bool> {
      std::lock_guard lock(mu);
      if (full) return Error{"disk full"};
      if (lands) landed.push_back(what);
      return lands;
    };
  }
  RunKeeper::FailItem fail(std::string item, bool refused = false) {
    return [this, item, refused](const std::string& cause) -> Status {
      std::lock_guard lock(mu);
      if (refused) return Error{"still full"};
      landed.push_back(item + " failed: " + cause);
      return {};
    };
  }
  void set_full(bool now) {
    std::lock_guard lock(mu);
    full = now;
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mu);
    return landed;
  }
};

// What is told of an end, in order.
struct Told {
  std::mutex mu;
  std::vector<std::string> log;

  void add(std::string what) {
    std::lock_guard lock(mu);
    log.push_back(std::move(what));
  }
  EndNotices notices() {
    return {[this](const std::string& cause) { add("not saved: " + cause); },
            [this](bool landed) { add(landed ? "saved" : "dropped"); }};
  }
  std::vector<std::string> told() {
    std::lock_guard lock(mu);
    return log;
  }
};

TEST(RunKeeper, WhatIsRefusedIsKeptAndLandsInItsOrderOnceThereIsRoom) {
  Disk disk;
  RunKeeper keeper;
  Told told;
  disk.set_full(true);
  keeper.item(RunKind::gemini_run, "job", "a", disk.write("a running"), disk.fail("a", true));
  keeper.item(RunKind::gemini_run, "job", "a", disk.write("a validated"), disk.fail("a", true));
  keeper.state(RunKind::gemini_run, "job", disk.write("job running"));
  // The end's own refusal is returned; the mid-run state before it never lands.
  const Result<bool> end =
      keeper.end(RunKind::gemini_run, "job", {disk.write("job validated"), nullptr, nullptr, told.notices()});
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error(), "disk full");
  keeper.state(RunKind::gemini_run, "job", disk.write("job running late"));
  // Another kind's job of the same id is its own.
  keeper.state(RunKind::delivery, "job", disk.write("delivery running"));
  keeper.settle();
  EXPECT_TRUE(disk.log().empty());

  disk.set_full(false);
  keeper.settle();
  std::vector<std::string> landed = disk.log();
  std::erase(landed, "delivery running");
  EXPECT_EQ(landed, (std::vector<std::string>{"a running", "a validated", "job validated"}));
  EXPECT_EQ(told.told(), (std::vector<std::string>{"not saved: disk full", "saved"}));
  keeper.settle();
  EXPECT_EQ(disk.log().size(), 4u);
}

// What the job's rows are to read once what is kept has landed: each kept item
// with the state of its last kept write, and nothing of an item that landed.
TEST(RunKeeper, TellsTheStatesItsKeptItemsLandIn) {
  Disk disk;
  RunKeeper keeper;
  using States = std::map<std::string, std::string, std::less<>>;
  keeper.item(RunKind::gemini_run, "job", "landed", disk.write("landed validated"), nullptr, "validated");
  disk.set_full(true);
  keeper.item(RunKind::gemini_run, "job", "a", disk.write("a running"), nullptr, "running");
  keeper.item(RunKind::gemini_run, "job", "a", disk.write("a validated"), nullptr, "validated");
  keeper.item(RunKind::gemini_run, "job", "b", disk.write("b failed"), nullptr);
  keeper.item(RunKind::delivery, "job", "c", disk.write("c uploaded"), nullptr, "uploaded");
  EXPECT_EQ(keeper.kept_item_states(RunKind::gemini_run, "job"), (States{{"a", "validated"}, {"b", ""}}));
  EXPECT_TRUE(keeper.kept_item_states(RunKind::gemini_run, "other").empty());
  disk.set_full(false);
  keeper.settle();
  EXPECT_TRUE(keeper.kept_item_states(RunKind::gemini_run, "job").empty());
}

// An item whose own write is refused while its failure could be written holds the
// end for the keeper's bound, and lands its own write when the refusal passes
// within it; past the bound the item fails with the cause. One whose failure is
// refused too holds the end past the bound.
TEST(RunKeeper, AnEndLandsOnlyAfterItsItemsOrOverTheirFailurePastTheBound) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::chrono::milliseconds bound;
    bool fail_refused;
    std::vector<std::string> at_once;      // landed by the end's first write
    std::vector<std::string> once_passed;  // once the item's write is no longer refused
  };
  const std::vector<Case> cases{
      {"refusal passes within the bound", 3'600'000ms, false, {}, {"a validated", "job failed"}},
      {"bound passed", 0ms, false, {"a failed: disk full", "job failed"}, {"a failed: disk full", "job failed"}},
      {"failure refused too", 0ms, true, {}, {"a validated", "job failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Disk disk;
    RunKeeper keeper(c.bound);
    disk.set_full(true);
    keeper.item(RunKind::gemini_run, "job", "a", disk.write("a validated"), disk.fail("a", c.fail_refused));
    // The item's write is refused still, but the end's would land.
    RunKeeper::Write end = [&disk]() -> Result<bool> {
      std::lock_guard lock(disk.mu);
      disk.landed.push_back("job failed");
      return true;
    };
    Told told;
    const Result<bool> stored = keeper.end(RunKind::gemini_run, "job", {end, nullptr, nullptr, told.notices()});
    EXPECT_EQ(stored.ok(), !c.at_once.empty());
    EXPECT_EQ(disk.log(), c.at_once);
    keeper.settle();
    EXPECT_EQ(disk.log(), c.at_once);
    disk.set_full(false);
    keeper.settle();
    EXPECT_EQ(disk.log(), c.once_passed);
  }
}

// The bound runs from the end's coming: an end kept past it fails the item still
// refused at its next try.
TEST(RunKeeper, AnItemStillRefusedFailsOnceTheEndHasWaitedItsBound) {
  Disk disk;
  RunKeeper keeper(std::chrono::milliseconds(50));
  disk.set_full(true);
  keeper.item(RunKind::automation_job, "job", "a", disk.write("a ready"), disk.fail("a"));
  RunKeeper::Write end = [&disk]() -> Result<bool> {
    std::lock_guard lock(disk.mu);
    disk.landed.push_back("job ready");
    return true;
  };
  Told told;
  ASSERT_FALSE(keeper.end(RunKind::automation_job, "job", {end, nullptr, nullptr, told.notices()}).ok());
  EXPECT_TRUE(disk.log().empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  keeper.settle();
  EXPECT_EQ(disk.log(), (std::vector<std::string>{"a failed: disk full", "job ready"}));
}

TEST(RunKeeper, AKeptEndLandsOnItsOwnAndOnlyOverARowThatStillShowsItsRun) {
  Disk disk;
  RunKeeper keeper;
  Told told;
  disk.set_full(true);
  ASSERT_FALSE(keeper.end(RunKind::delivery, "moved",
                          {disk.write("first"), disk.write("retry", false), nullptr, told.notices()})
                   .ok());
  EXPECT_TRUE(keeper.holds_end_or_claim(RunKind::delivery));
  EXPECT_FALSE(keeper.holds_end_or_claim(RunKind::direct_transfer));
  disk.set_full(false);
  keeper.settle();
  EXPECT_TRUE(disk.log().empty());
  EXPECT_EQ(told.told(), (std::vector<std::string>{"not saved: disk full", "dropped"}));
  EXPECT_FALSE(keeper.holds_end_or_claim(RunKind::delivery));

  // The keeper's own timer writes what is kept.
  disk.set_full(true);
  Told timed;
  ASSERT_FALSE(
      keeper.end(RunKind::delivery, "job", {disk.write("first"), disk.write("retry"), nullptr, timed.notices()}).ok());
  disk.set_full(false);
  for (int i = 0; i < 200 && disk.log().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(disk.log(), std::vector<std::string>{"retry"});
}

// A claim kept holds its kind as an end does, and lands (or is dropped) alike.
TEST(RunKeeper, AKeptClaimHoldsItsKindUntilItLands) {
  Disk disk;
  RunKeeper keeper;
  int landed = 0;
  disk.set_full(true);
  ASSERT_FALSE(keeper.claim(RunKind::direct_transfer, "job", {disk.write("queued"), [&] { ++landed; }, nullptr}).ok());
  EXPECT_TRUE(keeper.holds_end_or_claim(RunKind::direct_transfer));
  disk.set_full(false);
  keeper.settle();
  EXPECT_EQ(disk.log(), std::vector<std::string>{"queued"});
  EXPECT_EQ(landed, 1);
  EXPECT_FALSE(keeper.holds_end_or_claim(RunKind::direct_transfer));
}

// An end cannot be built untold: its notices are made only from a callable that
// is there.
static_assert(!std::is_default_constructible_v<EndNotices>);
static_assert(!std::is_constructible_v<RunNotice<bool>, std::nullptr_t>);
static_assert(!std::is_constructible_v<RunNotice<bool>, std::function<void(bool)>>);
static_assert(!std::is_constructible_v<RunNotice<bool>, void (*)(bool)>);
static_assert(std::is_constructible_v<RunNotice<bool>, decltype([](bool) {})>);

// The keeper may land a kept end before the thread that ended the run has told it
// kept: what is told of it still comes in order, "not saved" first, each once.
TEST(RunKeeper, AKeptEndIsToldNotSavedBeforeSavedWhoeverLandsItFirst) {
  Disk disk;
  RunKeeper keeper;
  Told told;
  disk.set_full(true);
  // While the end is being told kept, the disk has room again and another thread
  // lands the end.
  EndNotices notices{[&](const std::string& cause) {
                       disk.set_full(false);
                       std::thread([&] { keeper.settle(); }).join();
                       told.add("not saved: " + cause);
                     },
                     [&](bool landed) { told.add(landed ? "saved" : "dropped"); }};
  ASSERT_FALSE(keeper.end(RunKind::automation_job, "job", {disk.write("job failed"), nullptr, nullptr, notices}).ok());
  EXPECT_EQ(disk.log(), std::vector<std::string>{"job failed"});
  EXPECT_EQ(told.told(), (std::vector<std::string>{"not saved: disk full", "saved"}));
}

// What follows an end is part of it: refused, it keeps the end, told once as not
// saved, and it alone is tried again (the end's own write is on the row) until it
// lands, or finds the row moved on; then that is told once.
TEST(RunKeeper, WhatFollowsAnEndKeepsItWhenRefusedAndAloneIsTriedAgain) {
  struct Case {
    const char* name;
    bool lands;  // the follow's answer once it is no longer refused
    std::vector<std::string> told;
  };
  for (const Case& c : {Case{"lands", true, {"not saved: result refused", "saved"}},
                        Case{"moved on", false, {"not saved: result refused", "dropped"}}}) {
    SCOPED_TRACE(c.name);
    Disk disk;
    RunKeeper keeper;
    Told told;
    // The keeper's own timer may try it too.
    std::atomic<bool> refused = true;
    std::atomic<int> tries = 0;
    RunKeeper::Write follow = [&]() -> Result<bool> {
      ++tries;
      if (refused) return Error{"result refused"};
      if (c.lands) disk.write("result applied")().value();
      return c.lands;
    };
    const Result<bool> stored =
        keeper.end(RunKind::delivery, "job", {disk.write("job uploaded"), nullptr, follow, told.notices()});
    ASSERT_FALSE(stored.ok());
    EXPECT_EQ(stored.error(), "result refused");
    EXPECT_TRUE(keeper.holds_end_or_claim(RunKind::delivery));
    keeper.settle();
    EXPECT_GE(tries, 2);
    EXPECT_EQ(told.told(), std::vector<std::string>{"not saved: result refused"});
    refused = false;
    keeper.settle();
    std::vector<std::string> landed{"job uploaded"};
    if (c.lands) landed.push_back("result applied");
    EXPECT_EQ(disk.log(), landed);
    EXPECT_EQ(told.told(), c.told);
    EXPECT_FALSE(keeper.holds_end_or_claim(RunKind::delivery));
    const int tried = tries;
    keeper.settle();
    EXPECT_EQ(tries, tried);
  }
}

// What follows an end runs outside the keeper's lock: another run's writes land
// meanwhile. Its job stays held: the end is kept until what follows has landed,
// and a settle (as a new run calls before it claims a job) waits for it.
TEST(RunKeeper, WhatFollowsAnEndHoldsUpNoOtherRunAndASettleWaitsForIt) {
  Disk disk;
  RunKeeper keeper;
  Told told;
  std::promise<void> following;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  RunKeeper::Write follow = [&]() -> Result<bool> {
    following.set_value();
    released.wait();
    return disk.write("result applied")();
  };
  std::thread ending([&] {
    EXPECT_TRUE(keeper.end(RunKind::delivery, "job", {disk.write("job uploaded"), nullptr, follow, told.notices()})
                    .ok());
  });
  following.get_future().wait();

  keeper.item(RunKind::gemini_run, "other", "a", disk.write("a validated"), nullptr);
  keeper.state(RunKind::direct_transfer, "another", disk.write("another running"));
  EXPECT_EQ(disk.log(), (std::vector<std::string>{"job uploaded", "a validated", "another running"}));
  EXPECT_TRUE(keeper.holds_end_or_claim(RunKind::delivery));

  // An item of a third job, kept, which only the settling thread's write lands:
  // once it has, that settle has come to what follows the end.
  std::atomic<std::thread::id> settler;
  disk.set_full(true);
  keeper.item(RunKind::gemini_run, "third", "c", [&]() -> Result<bool> {
    if (std::this_thread::get_id() != settler.load()) return Error{"not yet"};
    return disk.write("c validated")();
  }, nullptr);
  disk.set_full(false);
  std::thread settling([&] {
    settler = std::this_thread::get_id();
    keeper.settle();
    disk.write("settled")().value();
  });
  const auto has = [&](const std::string& what) {
    const std::vector<std::string> log = disk.log();
    return std::find(log.begin(), log.end(), what) != log.end();
  };
  EXPECT_TRUE(test::wait_until([&] { return has("c validated"); }, std::chrono::seconds(10)));
  EXPECT_FALSE(has("settled"));
  release.set_value();
  ending.join();
  settling.join();
  EXPECT_EQ(disk.log(), (std::vector<std::string>{"job uploaded", "a validated", "another running", "c validated",
                                                  "result applied", "settled"}));
  EXPECT_FALSE(keeper.holds_end_or_claim(RunKind::delivery));
  EXPECT_TRUE(told.told().empty());
}

}  // namespace
}  // namespace quillet
