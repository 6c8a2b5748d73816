// The thread owners among the program's parts: built idle with the context, their
// threads started where start-up or a request starts them, never by a command that
// merely uses them, and all of them ended by the context's way out.

#include "shell/service_parts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "commands/command_test_support.h"
#include "db/repository/repository_test_support.h"
#include "delivery/delivery_jobs/startup_recovery.h"
#include "sidecars/sidecar_watcher/sidecar_watcher.h"
#include "support/wait.h"

namespace quillet::shell {
namespace {

namespace fs = std::filesystem;

// How many threads of this process carry the name, cut as a thread name is.
std::size_t threads_named(std::string name) {
  name.resize(std::min<std::size_t>(name.size(), 15));
  std::size_t count = 0;
  for (const fs::directory_entry& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

class ProgramPartThreads : public quillet::testing::CommandFixture<db::testing::RepositoryFixture> {};

TEST_F(ProgramPartThreads, StartWhereTheyArePlacedAndEndWithTheWayOut) {
  constexpr const char* kWatcher = "quillet-sidecar-events";
  constexpr const char* kReapply = "destination-result-reapply";
  constexpr const char* kPrefetch = "inspector-preview";
  for (const char* name : {kWatcher, kReapply, kPrefetch}) EXPECT_EQ(threads_named(name), 0u) << name;

  // The front end may name a workspace before anything else: the watch begins,
  // and its worker is still start-up's to start.
  fs::create_directories(dir_ / "ws");
  const std::string start = R"({"rootFolder":")" + (dir_ / "ws").string() + R"(","generation":1})";
  EXPECT_EQ(ok_value(call_entry("start_ims_sidecar_watcher", start)).find("nativeActive")->as_bool(), true);
  ok_value(call_entry("stop_ims_sidecar_watcher"));
  EXPECT_EQ(threads_named(kWatcher), 0u);
  ASSERT_TRUE(sidecars::sidecar_watcher::start_sidecar_event_worker(services()).ok());
  EXPECT_TRUE(test::wait_until([&] { return threads_named(kWatcher) == 1; }));

  ASSERT_TRUE(services()
                  .part<delivery::delivery_jobs::DestinationResultReapply>()
                  .start([](std::stop_token stop) { cancellable_sleep(stop, std::chrono::minutes(1)); })
                  .ok());
  EXPECT_TRUE(test::wait_until([&] { return threads_named(kReapply) == 1; }));

  // The prefetch worker starts with the first prefetch.
  ok_value(call_entry("prefetch_inspector_previews", R"({"assetIds":["missing"],"requestedSize":1024})"));
  EXPECT_TRUE(test::wait_until([&] { return threads_named(kPrefetch) == 1; }));

  services().shut_down();
  EXPECT_TRUE(services().exiting());
  for (const char* name : {kWatcher, kReapply, kPrefetch}) EXPECT_EQ(threads_named(name), 0u) << name;

  // Nothing starts again once the way out has begun.
  ASSERT_TRUE(sidecars::sidecar_watcher::start_sidecar_event_worker(services()).ok());
  EXPECT_TRUE(services()
                  .part<delivery::delivery_jobs::DestinationResultReapply>()
                  .start([](std::stop_token) {})
                  .ok());
  ok_value(call_entry("prefetch_inspector_previews", R"({"assetIds":["missing"],"requestedSize":1024})"));
  EXPECT_NE(ok_value(call_entry("start_ims_sidecar_watcher",
                                R"({"rootFolder":")" + (dir_ / "ws").string() + R"(","generation":2})"))
                .find("nativeActive")
                ->as_bool(),
            true);
  for (const char* name : {kWatcher, kReapply, kPrefetch}) EXPECT_EQ(threads_named(name), 0u) << name;
}

}  // namespace
}  // namespace quillet::shell
