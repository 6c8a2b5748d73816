#include "services/services.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>
#include <thread>

#include "support/temp_dir.h"

namespace quillet {
namespace {

// A table a worker uses, made after the worker's own state (as the upload slots are
// made on the first upload, after the transfer service).
std::atomic<bool> table_alive{false};
std::atomic<int> table_seen_dead{0};

struct Table {
  Table() { table_alive = true; }
  ~Table() { table_alive = false; }
};

struct Worker {
  void start(Services& services) {
    thread = std::jthread([&services](std::stop_token stop) {
      services.shared<Table>();
      while (!stop.stop_requested()) std::this_thread::yield();
      // Its last use of the table, as an upload releases its slot when cancelled.
      if (!table_alive) ++table_seen_dead;
    });
    while (!table_alive) std::this_thread::yield();
  }
  void stop() {
    if (!thread.joinable()) return;
    thread.request_stop();
    thread.join();
  }
  ~Worker() { stop(); }
  std::jthread thread;
};

TEST(Services, WorkersEndBeforeAnySharedStateTheyUseGoes) {
  for (bool stopped_first : {false, true}) {
    test::TempDir dir;
    table_seen_dead = 0;
    {
      Services services{ProfileLayout(dir.path())};
      services.shared<Worker>().start(services);
      // The program's way out stops the workers first; a test context just goes.
      if (stopped_first) services.stop_workers();
    }
    EXPECT_EQ(table_seen_dead, 0) << "stopped first: " << stopped_first;
    EXPECT_FALSE(table_alive);
  }
}

// Parts are built in the order the builder gives, each over the ones it uses; a
// shared T made later (a worker over a part) goes first, then the parts in reverse.
std::vector<std::string> part_log;

struct Sender {
  Sender() { part_log.push_back("+sender"); }
  ~Sender() { part_log.push_back("-sender"); }
};
struct Queue {
  explicit Queue(Sender& s) : sender(&s) { part_log.push_back("+queue"); }
  ~Queue() { part_log.push_back("-queue"); }
  void stop() { part_log.push_back("stop queue"); }
  Sender* sender;
};
struct Job {
  ~Job() { part_log.push_back("-job"); }
  void stop() { part_log.push_back("stop job"); }
};

TEST(Services, PartsAreBuiltInOrderAndGoInReverseAfterSharedState) {
  test::TempDir dir;
  part_log.clear();
  {
    ServiceOptions options;
    options.parts = [](Services& s) { s.add_part<Queue>(s.add_part<Sender>()); };
    Services services{ProfileLayout(dir.path()), options};
    EXPECT_EQ(services.part<Queue>().sender, &services.part<Sender>());
    services.shared<Job>();
    EXPECT_EQ(part_log, (std::vector<std::string>{"+sender", "+queue"}));
  }
  // Workers stop before anything goes: shared ones, then those of the parts.
  EXPECT_EQ(part_log, (std::vector<std::string>{"+sender", "+queue", "stop job", "stop queue", "-job", "-queue",
                                                "-sender"}));
}

TEST(ServicesDeathTest, APartIsAddedOnlyWhileTheContextIsBuilt) {
  test::TempDir dir;
  ServiceOptions options;
  options.parts = [](Services&) {};
  Services services{ProfileLayout(dir.path()), options};
  EXPECT_DEATH(services.add_part<Sender>(), "added after the service context was built");
  EXPECT_DEATH(services.part<Sender>(), "has no part");
}

}  // namespace
}  // namespace quillet
