#include "services/services.h"

#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace quillet
