#include "lib/runtime.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.h"

namespace quillet {
namespace {

using namespace std::chrono_literals;

TEST(ElasticPool, LongJobsDoNotStarveLaterOnes) {
  ElasticPool pool("test-pool", 16);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::latch long_started(4);
  for (int i = 0; i < 4; ++i)
    pool.post([&, released] { long_started.count_down(); released.wait(); });
  long_started.wait();
  std::promise<int> quick;
  pool.post([&] { quick.set_value(7); });
  auto f = quick.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), 7);
  release.set_value();
  pool.wait_idle();
}

// Two jobs posted back to back while one worker is idle: the idle worker takes
// only one of them, so the other needs a thread of its own, not a place in line
// behind a body that may run for minutes.
TEST(ElasticPool, BackToBackPostsDoNotQueueBehindALongJob) {
  for (int round = 0; round < 20; ++round) {
    ElasticPool pool("test-b2b", 16);
    pool.post([] {});
    pool.wait_idle();
    ASSERT_TRUE(test::wait_until([&] { return pool.idle_thread_count() == 1; }))
        << "round " << round << ": the one worker never got back to its wait";
    ASSERT_EQ(pool.thread_count(), 1u);
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> quick;
    pool.post([released] { released.wait(); });
    pool.post([&] { quick.set_value(); });
    auto done = quick.get_future().wait_for(5s);
    release.set_value();
    ASSERT_EQ(done, std::future_status::ready) << "round " << round;
    pool.wait_idle();
  }
}

TEST(ElasticPool, CapHoldsAndQueuedJobsAllRun) {
  ElasticPool pool("test-cap", 2);
  std::atomic<int> done{0};
  for (int i = 0; i < 50; ++i) pool.post([&] { std::this_thread::sleep_for(1ms); ++done; });
  EXPECT_LE(pool.thread_count(), 2u);
  pool.wait_idle();
  EXPECT_EQ(done.load(), 50);
}

TEST(ElasticPool, IdleThreadsRetire) {
  ElasticPool pool("test-idle", 4, 20ms);
  pool.post([] {});
  pool.wait_idle();
  for (int i = 0; i < 100 && pool.thread_count() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.thread_count(), 0u);
  std::promise<void> again;
  pool.post([&] { again.set_value(); });
  EXPECT_EQ(again.get_future().wait_for(5s), std::future_status::ready);
}

// A library's per-thread state, freed as its thread ends (as OpenSSL frees a
// thread's error queue), slowly.
void free_slow_thread_state(void* freed) {
  std::this_thread::sleep_for(200ms);
  static_cast<std::atomic<bool>*>(freed)->store(true);
}

// The pool's end waits for its threads to end, not only to leave the pool: what
// they keep until then is freed before the program goes on (and before it ends).
TEST(ElasticPool, ItsEndJoinsEveryThread) {
  pthread_key_t key{};
  ASSERT_EQ(::pthread_key_create(&key, free_slow_thread_state), 0);
  std::atomic<bool> retired_freed{false}, parked_freed{false};
  {
    ElasticPool pool("test-join", 2, 50ms);
    pool.post([&] { ::pthread_setspecific(key, &retired_freed); });
    pool.wait_idle();
    ASSERT_TRUE(test::wait_until([&] { return pool.thread_count() == 0; }));
    // The retired worker is joined by the next post; this one stays parked.
    pool.post([&] { ::pthread_setspecific(key, &parked_freed); });
    pool.wait_idle();
  }
  EXPECT_TRUE(retired_freed.load());
  EXPECT_TRUE(parked_freed.load());
  ::pthread_key_delete(key);
}

// Whether the thread `tid` of this process is asleep in the kernel (a futex wait,
// for a thread that makes no other blocking call).
bool asleep(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string line{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The state follows the command name, which is in parentheses and may hold anything.
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

TEST(Cancellation, SleepAndSemaphoreWakeOnStop) {
  std::stop_source src;
  EXPECT_TRUE(cancellable_sleep(src.get_token(), 1ms));

  // Stopped only once this thread sleeps: a stop before the sleep began would
  // return at once without testing the wake.
  const pid_t me = gettid();
  std::atomic<bool> sleeping{false};
  bool stopped_asleep = false;
  auto start = std::chrono::steady_clock::now();
  std::thread stopper([&] {
    stopped_asleep = test::wait_until([&] { return sleeping.load() && asleep(me); });
    src.request_stop();
  });
  sleeping = true;
  EXPECT_FALSE(cancellable_sleep(src.get_token(), 60s));
  stopper.join();
  EXPECT_TRUE(stopped_asleep) << "the sleep was never seen waiting";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

  CancellableSemaphore sem(1);
  std::stop_source s2;
  EXPECT_TRUE(sem.acquire(s2.get_token()));
  bool stopped_queued = false;
  std::thread t([&] {
    stopped_queued = test::wait_until([&] { return sem.queued() == 1; });
    s2.request_stop();
  });
  EXPECT_FALSE(sem.acquire(s2.get_token()));
  t.join();
  EXPECT_TRUE(stopped_queued) << "the second acquire was never seen queued";
  EXPECT_EQ(sem.queued(), 0u);
  sem.release();
  EXPECT_TRUE(sem.try_acquire());
  EXPECT_FALSE(sem.try_acquire());
}

TEST(Cancellation, CancelledAcquireTakesNoFreePermit) {
  CancellableSemaphore sem(1);
  std::stop_source cancelled;
  cancelled.request_stop();
  EXPECT_FALSE(sem.acquire(cancelled.get_token()));
  // The permit is still there for the next one.
  EXPECT_TRUE(sem.try_acquire());
}

// Waits until `n` threads are queued on the semaphore.
void wait_queued(const CancellableSemaphore& sem, size_t n) {
  EXPECT_TRUE(test::wait_until([&] { return sem.queued() == n; })) << sem.queued() << " queued, not " << n;
}

TEST(CancellablePermit, WaitersAreServedInArrivalOrder) {
  auto sem = std::make_shared<CancellableSemaphore>(1);
  auto held = try_permit(sem);
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(try_permit(sem).has_value());

  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  std::stop_source never;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      auto permit = cancellable_permit(never.get_token(), sem);
      ASSERT_TRUE(permit.has_value());
      std::lock_guard lock(mu);
      order.push_back(i);
    });
    wait_queued(*sem, i + 1);
  }
  held.reset();  // each waiter releases its permit on leaving, which serves the next
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_TRUE(try_permit(sem).has_value());
}

TEST(CancellablePermit, ACancelledWaiterLeavesTheQueue) {
  auto sem = std::make_shared<CancellableSemaphore>(1);
  auto held = try_permit(sem);
  std::stop_source first_stop, never;
  std::optional<SemaphorePermit> first, second;
  std::thread a([&] { first = cancellable_permit(first_stop.get_token(), sem); });
  wait_queued(*sem, 1);
  std::thread b([&] { second = cancellable_permit(never.get_token(), sem); });
  wait_queued(*sem, 2);
  first_stop.request_stop();
  a.join();
  EXPECT_FALSE(first.has_value());
  EXPECT_EQ(sem->queued(), 1u) << "the cancelled waiter left the queue";
  held.reset();
  b.join();
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->held());
  // A queued permit is not taken by a newcomer that does not wait.
  EXPECT_FALSE(try_permit(sem).has_value());
  second.reset();
  EXPECT_TRUE(try_permit(sem).has_value());
}

TEST(ElasticPool, EscapingExceptionIsReportedWithTheTaskName) {
  ::testing::internal::CaptureStderr();
  {
    ElasticPool pool("test-pool", 2);
    pool.post([] { throw std::runtime_error("boom"); }, "explode");
    std::atomic<bool> ran{false};
    pool.post([&] { ran = true; });
    pool.wait_idle();
    EXPECT_TRUE(ran.load());  // the pool lives on
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("explode"), std::string::npos) << err;
  EXPECT_NE(err.find("boom"), std::string::npos) << err;
}

}  // namespace
}  // namespace quillet
