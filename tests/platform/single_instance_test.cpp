/*
 * Exercises the one-instance-per-profile rule: the first start for a folder gets a listener, and
 * later starts send it a signal and get none. The folder is resolved to a key, the key is hashed
 * into a name, and that name decides which starts meet. The listener runs its callback on a thread
 * of its own, so the tests count calls through a probe guarded by a mutex and wait on it with a
 * time limit. A listener holds the name until it is stopped or destroyed, so each test keeps its
 * outcomes in scope for as long as the name must stay taken.
 */
#include "platform/single_instance.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <thread>

#include <condition_variable>
#include <mutex>

#include "lib/sha256.h"
#include "platform/test_support.h"

namespace quillet::platform {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Counts the callbacks and remembers the thread's name.
struct FocusProbe {
  // Guards calls and thread_name, which the listener's thread writes while the test thread reads.
  std::mutex m;
  std::condition_variable cv;
  int calls = 0;
  std::string thread_name;

  // The returned function keeps a pointer to this probe, so the probe must outlive the listener.
  // The tests declare the probe before the outcome, and reverse destruction order then ends the
  // listener first.
  std::function<void()> callback() {
    return [this] {
      // pthread_getname_np needs room for at least 16 bytes, the longest Linux thread name with
      // its terminator.
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::lock_guard lock(m);
      ++calls;
      thread_name = name;
      cv.notify_all();
    };
  }
  // Returns true as soon as at least n calls have been made, or false after ten seconds. It can't
  // notice a call too many, so tests that need an exact count also compare calls.
  bool wait_for(int n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return calls >= n; });
  }
};

TEST(FocusEventName, FormAndKey) {
  TempDir tmp;
  std::string name = focus_event_name(tmp.path());
  // 22 characters of prefix, 64 hex digits of SHA-256 and 6 characters of suffix make 92.
  ASSERT_EQ(name.size(), 92u);
  EXPECT_EQ(name.rfind("Local\\Quillet.Profile.", 0), 0u);
  EXPECT_TRUE(name.ends_with(".Focus"));
  EXPECT_EQ(name.substr(22, 64), sha256_hex(fs::canonical(tmp.path()).string()));
  // A folder that does not exist is keyed as given: case and backslashes kept.
  struct Case { std::string in, key; };
  // The last case holds a byte that is not valid UTF-8: it becomes U+FFFD, the three bytes EF BF
  // BD, in the key.
  for (const Case& c : std::vector<Case>{
           {"/no/such/Profile", "/no/such/Profile"},
           {"/no/such/a\\b", "/no/such/a\\b"},
           {"/no/such/./x/../y", "/no/such/./x/../y"},
           {std::string("/no/such/\xFF"), "/no/such/\xEF\xBF\xBD"},
       }) {
    EXPECT_EQ(profile_focus_key(c.in), c.key);
  }
  EXPECT_NE(focus_event_name("/no/such/Profile"), focus_event_name("/no/such/profile"));
}

TEST(FocusEventName, LinkedAndRoundaboutPathsShareTheName) {
  TempDir tmp;
  fs::path target = tmp / "Real Profile";
  fs::create_directories(target / "sub");
  fs::create_directory_symlink(target, tmp / "link");
  const std::string want = focus_event_name(target);
  EXPECT_EQ(profile_focus_key(target), fs::canonical(target).string());
  // A link, the link with a trailing slash, a detour through a subfolder and a dot component all
  // resolve to one canonical folder.
  for (fs::path other : {tmp / "link", tmp / "link" / "", target / "sub" / "..", tmp / "." / "Real Profile"})
    EXPECT_EQ(focus_event_name(other), want) << other;
}

TEST(SingleInstance, SecondInstanceSignalsTheFirst) {
  TempDir tmp;
  FocusProbe probe;
  auto first = signal_or_create_focus_event(tmp.path(), probe.callback());
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_EQ(first->result, FocusResult::Created);
  ASSERT_TRUE(first->listener);
  // The listener reports the same name a later start computes for itself, which is how the two
  // meet.
  EXPECT_EQ(first->listener->name(), focus_event_name(tmp.path()));

  for (int i = 1; i <= 3; ++i) {
    bool second_called = false;
    // This callback would only run if the second start became a listener, so it must stay
    // uncalled.
    auto second = signal_or_create_focus_event(tmp.path(), [&] { second_called = true; });
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(second->result, FocusResult::Signalled);
    EXPECT_FALSE(second->listener);
    // One signal, one callback.
    ASSERT_TRUE(probe.wait_for(i));
    EXPECT_FALSE(second_called);
  }
  std::lock_guard lock(probe.m);
  EXPECT_EQ(probe.calls, 3);
  EXPECT_EQ(probe.thread_name, "instance-focus");
}

TEST(SingleInstance, ThroughALinkTheSameInstanceIsFound) {
  TempDir tmp;
  fs::create_directories(tmp / "real");
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  FocusProbe probe;
  auto first = signal_or_create_focus_event(tmp / "real", probe.callback());
  ASSERT_TRUE(first.ok());
  auto second = signal_or_create_focus_event(tmp / "link", nullptr);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->result, FocusResult::Signalled);
  EXPECT_TRUE(probe.wait_for(1));
}

TEST(SingleInstance, DifferentProfilesAreSeparateInstances) {
  TempDir a, b;
  auto first = signal_or_create_focus_event(a.path(), nullptr);
  auto second = signal_or_create_focus_event(b.path(), nullptr);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->result, FocusResult::Created);
  EXPECT_EQ(second->result, FocusResult::Created);
}

TEST(SingleInstance, StoppingReleasesTheName) {
  TempDir tmp;
  FocusProbe probe;
  auto first = signal_or_create_focus_event(tmp.path(), probe.callback());
  ASSERT_TRUE(first.ok());
  first->listener->stop();
  first->listener->stop();  // twice is harmless
  // The name is free again: the next start is a first instance, and the old
  // listener's callback never runs.
  auto next = signal_or_create_focus_event(tmp.path(), nullptr);
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(next->result, FocusResult::Created);
  next->listener.reset();
  EXPECT_EQ(probe.calls, 0);
}

TEST(SingleInstance, ConnectionWithoutTheByteIsNoSignal) {
  TempDir tmp;
  FocusProbe probe;
  auto first = signal_or_create_focus_event(tmp.path(), probe.callback());
  ASSERT_TRUE(first.ok());
  {
    // A stray client that connects and leaves without a word.
    std::string name = focus_event_name(tmp.path());
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The first byte of sun_path stays zero, which puts the name in Linux's abstract socket
    // namespace, with no file behind it. The address length counts exactly that zero and the name,
    // since further zero bytes would be part of the name.
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr),
                        offsetof(sockaddr_un, sun_path) + 1 + name.size()), 0);
    ::close(fd);
  }
  // A real signal after it is counted once; the stray one not at all.
  ASSERT_TRUE(signal_or_create_focus_event(tmp.path(), nullptr).ok());
  ASSERT_TRUE(probe.wait_for(1));
  // wait_for returns at the first call, so this pause gives a wrongly counted stray connection
  // time to show up as a second one.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard lock(probe.m);
  EXPECT_EQ(probe.calls, 1);
}

TEST(SingleInstance, ConcurrentStartsMakeExactlyOneFirstInstance) {
  TempDir tmp;
  constexpr int kStarts = 8;
  // Holds every outcome until all threads have joined. If the winner's listener were dropped
  // inside its thread, the name would be free again and a later start could also be Created.
  std::vector<Result<FocusOutcome>> outcomes;
  outcomes.reserve(kStarts);
  std::mutex m;
  std::vector<std::thread> threads;
  for (int i = 0; i < kStarts; ++i)
    threads.emplace_back([&] {
      auto r = signal_or_create_focus_event(tmp.path(), nullptr);
      // Only the push is locked; the starts themselves run unguarded so that they can race.
      std::lock_guard lock(m);
      outcomes.push_back(std::move(r));
    });
  for (auto& t : threads) t.join();
  int created = 0, signalled = 0;
  for (auto& r : outcomes) {
    ASSERT_TRUE(r.ok()) << r.error();
    (r->result == FocusResult::Created ? created : signalled)++;
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(signalled, kStarts - 1);
}

}  // namespace
}  // namespace quillet::platform
