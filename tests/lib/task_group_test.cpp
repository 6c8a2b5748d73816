#include "lib/task_group.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.h"

namespace quillet {
namespace {

using namespace std::chrono_literals;

// A gate the tasks wait at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable_any cv;
  bool open = false;
  int waiting = 0;

  // Waits for the gate or the token; true when the gate opened.
  bool pass(std::stop_token token) {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    return cv.wait(lock, token, [&] { return open; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  bool reached(int n) {
    return test::wait_until([&] {
      std::lock_guard lock(mu);
      return waiting >= n;
    });
  }
};

TEST(TaskGroup, JoinWaitsForEveryTaskAndItsCapturesAreGoneBeforeItReturns) {
  ElasticPool pool("test-group", 8);
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  Gate gate;
  TaskGroup group(pool, "join", std::stop_token());
  for (int i = 0; i < 3; ++i) group.spawn([&gate, held](std::stop_token token) { gate.pass(token); });
  held.reset();
  ASSERT_TRUE(gate.reached(3));
  EXPECT_EQ(group.running(), 3u);
  EXPECT_FALSE(watch.expired());
  gate.release();
  group.join();
  EXPECT_EQ(group.running(), 0u);
  // What a task captured (a permit, a channel's sender) is let go before the end counts.
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(group.stop_requested());
}

TEST(TaskGroup, StopFiresEveryTasksTokenAndWaitsForThem) {
  ElasticPool pool("test-group", 8);
  Gate gate;
  std::mutex mu;
  std::vector<bool> opened;
  {
    TaskGroup group(pool, "stop", std::stop_token());
    for (int i = 0; i < 2; ++i)
      group.spawn([&](std::stop_token token) {
        const bool passed = gate.pass(token);
        std::lock_guard lock(mu);
        opened.push_back(passed);
      });
    ASSERT_TRUE(gate.reached(2));
    // Leaving the scope stops the group: nothing outlives it.
  }
  EXPECT_EQ(opened, (std::vector<bool>{false, false}));

  TaskGroup again(pool, "stop-twice", std::stop_token());
  again.spawn([&](std::stop_token token) { gate.pass(token); });
  again.stop();
  again.stop();
  EXPECT_EQ(again.running(), 0u);
  // A task spawned after the stop starts with its token fired.
  bool saw_stop = false;
  again.spawn([&](std::stop_token token) { saw_stop = token.stop_requested(); });
  again.join();
  EXPECT_TRUE(saw_stop);
}

TEST(TaskGroup, FollowsTheTokenItWasGiven) {
  ElasticPool pool("test-group", 8);
  std::stop_source outer;
  Gate gate;
  TaskGroup group(pool, "follow", outer.get_token());
  bool passed = true;
  group.spawn([&](std::stop_token token) { passed = gate.pass(token); });
  ASSERT_TRUE(gate.reached(1));
  outer.request_stop();
  group.join();
  EXPECT_FALSE(passed);
  EXPECT_TRUE(group.stop_requested());
}

TEST(TaskGroup, WaitBelowBoundsTheTasksAtWorkAndWakesOnEitherToken) {
  ElasticPool pool("test-group", 8);
  Gate gate;
  TaskGroup group(pool, "bound", std::stop_token());
  group.spawn([&](std::stop_token token) { gate.pass(token); });
  group.spawn([&](std::stop_token token) { gate.pass(token); });
  ASSERT_TRUE(gate.reached(2));
  EXPECT_TRUE(group.wait_below(3, std::stop_token()));

  // The caller's token ends the wait with no room made.
  std::stop_source caller;
  std::thread cancel([&] {
    std::this_thread::sleep_for(20ms);
    caller.request_stop();
  });
  EXPECT_FALSE(group.wait_below(2, caller.get_token()));
  cancel.join();

  gate.release();
  EXPECT_TRUE(group.wait_below(1, std::stop_token()));
  group.join();

  // The group's own stop ends a wait too, even one begun after it fired.
  Gate closed;
  group.spawn([&](std::stop_token token) { closed.pass(token); });
  ASSERT_TRUE(closed.reached(1));
  group.request_stop();
  EXPECT_FALSE(group.wait_below(1, std::stop_token()));
  group.join();
}

TEST(TaskGroup, KeepsWhatAbnormalEndsThrewInTheOrderTheyEnded) {
  ElasticPool pool("test-group", 8);
  struct Case {
    std::string name;
    TaskGroup::OnFailure policy;
    bool sibling_stopped;
  };
  for (const Case& c : {Case{"keep going", TaskGroup::OnFailure::keep_going, false},
                        Case{"stop the group", TaskGroup::OnFailure::stop_group, true}}) {
    SCOPED_TRACE(c.name);
    Gate gate;
    TaskGroup group(pool, "failures", {}, c.policy);
    bool sibling_passed = false;
    group.spawn([&](std::stop_token token) { sibling_passed = gate.pass(token); }, "sibling");
    ASSERT_TRUE(gate.reached(1));
    group.spawn([](std::stop_token) { throw std::runtime_error("disk full"); }, "first");
    if (c.sibling_stopped) {
      ASSERT_TRUE(test::wait_until([&] { return group.stop_requested(); }));
    } else {
      ASSERT_TRUE(test::wait_until([&] { return group.failures().size() == 1; }));
      EXPECT_FALSE(group.stop_requested());
    }
    group.spawn([](std::stop_token) { throw 42; }, "second");
    ASSERT_TRUE(test::wait_until([&] { return group.failures().size() == 2; }));
    // A stopped sibling must have left the gate before it opens, or it could pass
    // it on its way out.
    if (c.sibling_stopped) {
      ASSERT_TRUE(test::wait_until([&] { return group.running() == 0; }));
    }
    gate.release();
    group.join();
    EXPECT_EQ(sibling_passed, !c.sibling_stopped);
    const std::vector<TaskGroup::Failure> failures = group.failures();
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].label, "first");
    EXPECT_EQ(failures[0].what, "disk full");
    EXPECT_EQ(failures[1].label, "second");
    EXPECT_EQ(failures[1].what, "unknown error");
  }
}

}  // namespace
}  // namespace quillet
