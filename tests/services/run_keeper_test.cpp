// The keeper of run writes over rows of its own: a shared "disk" that refuses every
// write while it is full, and a log of what landed, in order.

#include "services/run_keeper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

TEST(RunKeeper, WhatIsRefusedIsKeptAndLandsInItsOrderOnceThereIsRoom) {
  Disk disk;
  RunKeeper keeper;
  int landed_ends = 0;
  disk.set_full(true);
  keeper.item(RunKind::gemini_run, "job", "a", disk.write("a running"), disk.fail("a", true));
  keeper.item(RunKind::gemini_run, "job", "a", disk.write("a validated"), disk.fail("a", true));
  keeper.state(RunKind::gemini_run, "job", disk.write("job running"));
  // The end's own refusal is returned; the mid-run state before it never lands.
  const Result<bool> end = keeper.end(RunKind::gemini_run, "job",
                                      {disk.write("job validated"), nullptr, [&] { ++landed_ends; }});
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
  EXPECT_EQ(landed_ends, 1);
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
    const Result<bool> stored = keeper.end(RunKind::gemini_run, "job", {end, nullptr, nullptr});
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
  ASSERT_FALSE(keeper.end(RunKind::automation_job, "job", {end, nullptr, nullptr}).ok());
  EXPECT_TRUE(disk.log().empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  keeper.settle();
  EXPECT_EQ(disk.log(), (std::vector<std::string>{"a failed: disk full", "job ready"}));
}

TEST(RunKeeper, AKeptEndLandsOnItsOwnAndOnlyOverARowThatStillShowsItsRun) {
  Disk disk;
  RunKeeper keeper;
  bool told = false;
  bool dropped = false;
  disk.set_full(true);
  ASSERT_FALSE(keeper.end(RunKind::delivery, "moved", {disk.write("first"), disk.write("retry", false),
                                                       [&] { told = true; }, [&] { dropped = true; }}).ok());
  EXPECT_TRUE(keeper.holds_end_or_claim(RunKind::delivery));
  EXPECT_FALSE(keeper.holds_end_or_claim(RunKind::direct_transfer));
  disk.set_full(false);
  keeper.settle();
  EXPECT_TRUE(disk.log().empty());
  EXPECT_FALSE(told);
  EXPECT_TRUE(dropped);
  EXPECT_FALSE(keeper.holds_end_or_claim(RunKind::delivery));

  // The keeper's own timer writes what is kept.
  disk.set_full(true);
  ASSERT_FALSE(keeper.end(RunKind::delivery, "job", {disk.write("first"), disk.write("retry"), nullptr}).ok());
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
  ASSERT_FALSE(keeper.claim(RunKind::direct_transfer, "job", {disk.write("queued"), disk.write("never"),
                                                              [&] { ++landed; }}).ok());
  EXPECT_TRUE(keeper.holds_end_or_claim(RunKind::direct_transfer));
  disk.set_full(false);
  keeper.settle();
  EXPECT_EQ(disk.log(), std::vector<std::string>{"queued"});
  EXPECT_EQ(landed, 1);
  EXPECT_FALSE(keeper.holds_end_or_claim(RunKind::direct_transfer));
}

}  // namespace
}  // namespace quillet
