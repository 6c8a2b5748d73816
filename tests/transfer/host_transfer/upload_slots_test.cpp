/*
 * Tests the limits that decide when an upload may start: an overall count, one holder for each
 * profile and path, and two at a time for one special host. The blocking tests hold slots in
 * optionals, start a further acquire on another thread and check that it is still waiting; then
 * they reset a slot, raise the count or stop the token and expect the waiter back within a second.
 */
#include "transfer/host_transfer/upload_slots.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

namespace quillet::transfer::host_transfer {
namespace {

using namespace std::chrono_literals;

// A loopback-style stand-in for the agency host that takes two connections at a time.
constexpr std::string_view kTwoConnectionStandIn = "two-connections.quillet.test";

HostTransferSlots slots_with(unsigned limit) {
  return HostTransferSlots([limit]() -> std::optional<int32_t> { return static_cast<int32_t>(limit); },
                           kTwoConnectionStandIn);
}

// Starts an acquire on another thread; the future is ready once it returns.
std::future<Result<HostTransferSlot>> acquire_async(HostTransferSlots& slots, std::string profile, std::string path,
                                                    std::string host, std::stop_token cancel = {}) {
  // The strings and the token are copied into the task, but slots is held by reference and must
  // outlive the future.
  return std::async(std::launch::async, [&slots, profile, path, host, cancel] {
    return slots.acquire(profile, path, host, cancel);
  });
}

// True means still blocked after a quarter of a second, so a check that holds always costs that
// long; the future stays usable afterwards.
bool waits(std::future<Result<HostTransferSlot>>& pending) {
  return pending.wait_for(250ms) == std::future_status::timeout;
}

TEST(HostTransferSlots, InitialLimitFromSavedSettings) {
  // With nothing saved the limit is 2; a saved number is clamped to 1 through 10, so -3 gives 1
  // and 11 gives 10.
  const struct {
    std::optional<int32_t> saved;
    unsigned limit;
  } cases[] = {{std::nullopt, 2}, {-3, 1}, {1, 1}, {2, 2}, {7, 7}, {10, 10}, {11, 10}};
  for (const auto& c : cases) {
    HostTransferSlots slots([&] { return c.saved; });
    EXPECT_EQ(slots.parallelism(), c.limit) << (c.saved ? *c.saved : -100);
  }
  HostTransferSlots slots;
  slots.set_parallelism(0);
  EXPECT_EQ(slots.parallelism(), 1u);
  slots.set_parallelism(25);
  EXPECT_EQ(slots.parallelism(), 10u);
}

TEST(HostTransferSlots, LimitOneSerialisesAndRaisingItReleasesWaiters) {
  HostTransferSlots slots = slots_with(1);
  const std::stop_token cancel;
  std::optional<HostTransferSlot> first = *slots.acquire("p", "a.jpg", "example.test", cancel);
  // The second request shares no profile, path or host with the first, so only the count of 1 can
  // hold it back.
  auto second = acquire_async(slots, "q", "b.jpg", "other.test", cancel);
  EXPECT_TRUE(waits(second));
  slots.set_parallelism(2);
  ASSERT_EQ(second.wait_for(1s), std::future_status::ready);
  EXPECT_TRUE(second.get().ok());
}

TEST(HostTransferSlots, SameProfileAndPathNeverOverlap) {
  // The count of 5 is never reached here, so the wait below can only come from the shared profile
  // and path; the same path under profile q passes.
  HostTransferSlots slots = slots_with(5);
  const std::stop_token cancel;
  std::optional<HostTransferSlot> first = *slots.acquire("p", "dir/a.jpg", "example.test", cancel);
  Result<HostTransferSlot> other_profile = slots.acquire("q", "dir/a.jpg", "example.test", cancel);
  EXPECT_TRUE(other_profile.ok());
  auto same = acquire_async(slots, "p", "dir/a.jpg", "example.test", cancel);
  EXPECT_TRUE(waits(same));
  first.reset();  // a finished (or failed) upload frees its key
  ASSERT_EQ(same.wait_for(1s), std::future_status::ready);
  EXPECT_TRUE(same.get().ok());
}

TEST(HostTransferSlots, SpecialHostTakesTwoAtATime) {
  // The program's own host by default, or the stand-in a caller names; case and
  // trailing dots do not make another host.
  const auto five = []() -> std::optional<int32_t> { return 5; };
  const struct {
    std::optional<std::string_view> named;
    std::string first, second;
  } cases[] = {
      {kTwoConnectionStandIn, "two-connections.quillet.test", "TWO-CONNECTIONS.quillet.test.."},
      {std::nullopt, "ftp.motionelements.com", "FTP.MotionElements.com."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    HostTransferSlots slots = c.named ? HostTransferSlots(five, *c.named) : HostTransferSlots(five);
    const std::stop_token cancel;
    std::optional<HostTransferSlot> one = *slots.acquire("p", "1", c.first, cancel);
    std::optional<HostTransferSlot> two = *slots.acquire("p", "2", c.second, cancel);
    // Two of five places are taken and all paths differ, so only the host rule can block this one;
    // the added dot must not get it past.
    auto third = acquire_async(slots, "p", "3", c.first + ".", cancel);
    EXPECT_TRUE(waits(third));
    EXPECT_TRUE(slots.acquire("p", "4", "elsewhere.test", cancel).ok());  // other hosts pass meanwhile
    two.reset();
    ASSERT_EQ(third.wait_for(1s), std::future_status::ready);
    EXPECT_TRUE(third.get().ok());
  }
}

TEST(HostTransferSlots, CancellingAWaiterReturnsWithinAboutATenthOfASecond) {
  HostTransferSlots slots = slots_with(1);
  const std::stop_token idle;
  std::optional<HostTransferSlot> held = *slots.acquire("p", "a", "h", idle);
  std::stop_source cancel;
  // Path b differs from the held path a, so the count of 1 is what this waiter is stuck on.
  auto waiter = acquire_async(slots, "p", "b", "h", cancel.get_token());
  EXPECT_TRUE(waits(waiter));
  const auto set = std::chrono::steady_clock::now();
  cancel.request_stop();
  ASSERT_EQ(waiter.wait_for(1s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - set, 180ms);
  Result<HostTransferSlot> result = waiter.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "connector_cancelled");
  held.reset();  // nothing was taken by the cancelled waiter
  // A stopped token takes nothing, even beside a free slot.
  Result<HostTransferSlot> stopped = slots.acquire("p", "b", "h", cancel.get_token());
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), "connector_cancelled");
  EXPECT_TRUE(slots.acquire("p", "b", "h", idle).ok());
}

}  // namespace
}  // namespace quillet::transfer::host_transfer
