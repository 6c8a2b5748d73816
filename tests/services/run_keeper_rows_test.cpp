// The cache rows the keeper holds for a run: a row refused is written again while
// its hold lives, never holds up a job's end, and is given up, once let go, only
// when its last write is refused too.

#include "services/run_keeper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace quillet::run_keeper_rows_test {
namespace {

// A catalog table that refuses every write while it is shut, and counts the
// writes that landed.
struct Table {
  std::atomic<bool> shut{false};
  std::atomic<int> landed{0};
  std::atomic<int> given_up{0};

  RunKeeper::Write write() {
    return [this]() -> Result<bool> {
      if (shut) return Error{"database or disk is full"};
      ++landed;
      return true;
    };
  }
  std::function<void()> on_given_up() {
    return [this] { ++given_up; };
  }
};

TEST(RunKeeperRows, ARowThatLandsAtOnceIsHeldByNothing) {
  Table table;
  RunKeeper keeper;
  EXPECT_EQ(keeper.cache_row(table.write(), table.on_given_up()), nullptr);
  EXPECT_EQ(table.landed, 1);
  EXPECT_EQ(table.given_up, 0);
}

// Refused at first; then the table opens while the row is held, when it is let
// go, or never.
TEST(RunKeeperRows, ARefusedRowIsGivenUpOnlyWhenItsLastWriteIsRefusedToo) {
  struct Case {
    const char* name;
    bool open_while_held;
    bool open_at_let_go;
    int landed;
    int given_up;
  };
  for (const Case& c : {Case{"lands while held", true, true, 1, 0}, Case{"lands as it is let go", false, true, 1, 0},
                        Case{"never lands", false, false, 0, 1}}) {
    SCOPED_TRACE(c.name);
    Table table;
    RunKeeper keeper;
    table.shut = true;
    std::shared_ptr<const void> hold = keeper.cache_row(table.write(), table.on_given_up());
    ASSERT_NE(hold, nullptr);
    std::shared_ptr<const void> copy = hold;
    keeper.settle();
    EXPECT_EQ(table.landed, 0);
    if (c.open_while_held) {
      table.shut = false;
      keeper.settle();
      EXPECT_EQ(table.landed, 1);
      table.shut = true;
    }
    hold.reset();
    EXPECT_EQ(table.given_up, 0) << "given up while a copy of its hold lives";
    table.shut = !c.open_at_let_go;
    copy.reset();
    EXPECT_EQ(table.landed, c.landed);
    EXPECT_EQ(table.given_up, c.given_up);
    keeper.settle();
    EXPECT_EQ(table.landed, c.landed) << "written again after it was let go";
  }
}

// A job's end lands while a row of its run is still refused, and the row is
// written by the keeper's own timer once the table opens.
TEST(RunKeeperRows, NoEndWaitsForARowAndTheTimerWritesIt) {
  Table table;
  RunKeeper keeper;
  table.shut = true;
  std::shared_ptr<const void> hold = keeper.cache_row(table.write(), table.on_given_up());
  bool ended = false;
  RunKeeper::Write end = [&ended]() -> Result<bool> {
    ended = true;
    return true;
  };
  ASSERT_TRUE(keeper
                  .end(RunKind::gemini_run, "job",
                       {end, nullptr, nullptr, {[](const std::string&) {}, [](bool) {}}})
                  .ok());
  EXPECT_TRUE(ended);
  EXPECT_EQ(table.landed, 0);
  table.shut = false;
  for (int i = 0; i < 400 && table.landed == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(table.landed, 1);
  hold.reset();
  EXPECT_EQ(table.given_up, 0);
}

// A hold that outlives its keeper still gives its row its last write.
TEST(RunKeeperRows, AHoldOutlivesItsKeeper) {
  Table table;
  std::shared_ptr<const void> hold;
  {
    RunKeeper keeper;
    table.shut = true;
    hold = keeper.cache_row(table.write(), table.on_given_up());
  }
  hold.reset();
  EXPECT_EQ(table.given_up, 1);
}

}  // namespace
}  // namespace quillet::run_keeper_rows_test
