#include "services/services.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/db_test_support.h"
#include "platform/test_support.h"
#include "support/recording_file_io.h"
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

// A part built over a shared T made before it goes first.
struct Ledger {
  ~Ledger() { part_log.push_back("-ledger"); }
};
struct Clerk {
  explicit Clerk(Ledger&) {}
  ~Clerk() { part_log.push_back("-clerk"); }
};

TEST(Services, EverythingGoesInTheReverseOrderOfMaking) {
  test::TempDir dir;
  part_log.clear();
  {
    ServiceOptions options;
    options.parts = [](Services& s) { s.add_part<Clerk>(s.shared<Ledger>()); };
    Services services{ProfileLayout(dir.path()), options};
  }
  EXPECT_EQ(part_log, (std::vector<std::string>{"-clerk", "-ledger"}));
}

// Two workers whose wind-down each needs the other asked first, as two runs that
// wait on one connector: joined one after the other without both asked, the first
// join would wait for ever.
struct Handshake {
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> asked;
  std::vector<std::string> stops;
};
struct Winder {
  Winder(Handshake& h, std::string self, std::string other) : h(h), self(std::move(self)), other(std::move(other)) {}
  void request_stop() {
    std::lock_guard lock(h.mu);
    h.asked.insert(self);
    h.cv.notify_all();
  }
  void stop() {
    std::unique_lock lock(h.mu);
    const bool together = h.cv.wait_for(lock, std::chrono::seconds(2), [&] { return h.asked.contains(other); });
    h.stops.push_back(self + (together ? "" : " alone"));
  }
  Handshake& h;
  std::string self, other;
};
struct LeftWinder : Winder {
  using Winder::Winder;
};
struct RightWinder : Winder {
  using Winder::Winder;
};

TEST(Services, EveryWorkerIsAskedToStopBeforeAnyIsJoined) {
  test::TempDir dir;
  Handshake handshake;
  {
    ServiceOptions options;
    options.parts = [&handshake](Services& s) {
      s.add_part<LeftWinder>(handshake, "left", "right");
      s.add_part<RightWinder>(handshake, "right", "left");
    };
    Services services{ProfileLayout(dir.path()), options};
    services.stop_workers();
    EXPECT_TRUE(services.exiting());
    EXPECT_EQ(handshake.stops, (std::vector<std::string>{"right", "left"})) << "newest first, each with both asked";
  }
  EXPECT_EQ(handshake.stops.size(), 2u) << "each is stopped once";
}

// What the pools still hold when the context goes may wait on the exit (a run
// between two requests): it is asked before the pools are waited for.
TEST(Services, JobsThePoolsHoldAtTheEndSeeTheExit) {
  test::TempDir dir;
  std::atomic<int> woken{0};
  std::atomic<int> started{0};
  {
    ServiceOptions options;
    options.parts = [](Services&) {};
    Services services{ProfileLayout(dir.path()), options};
    auto job = [&services, &woken, &started] {
      ++started;
      if (!cancellable_sleep(services.exit_token(), std::chrono::seconds(10))) ++woken;
    };
    services.task_pool().post(job);
    services.blocking_pool().post(job);
    while (started < 2) std::this_thread::yield();
  }
  EXPECT_EQ(woken, 2) << "woken by the exit, not at the end of their sleep";
}

TEST(ServicesDeathTest, OnePartOfEachType) {
  test::TempDir dir;
  ServiceOptions options;
  options.parts = [](Services& s) {
    s.add_part<Sender>();
    s.add_part<Sender>();
  };
  EXPECT_DEATH({ Services services(ProfileLayout(dir.path()), options); }, "part .*Sender.* added twice");
}

TEST(ServicesDeathTest, APartIsAddedOnlyWhileTheContextIsBuilt) {
  test::TempDir dir;
  ServiceOptions options;
  options.parts = [](Services&) {};
  Services services{ProfileLayout(dir.path()), options};
  EXPECT_DEATH(services.add_part<Sender>(), "added after the service context was built");
  EXPECT_DEATH(services.part<Sender>(), "has no part");
}

// What the context's services read of the environment is the options' record, not
// the process's: a test fills it and nothing else leaks in.
TEST(Services, ReadTheEnvironmentOfTheirOptions) {
  test::TempDir dir;
  const std::filesystem::path bin = dir.path() / "bin";
  std::filesystem::create_directories(bin);
  { std::ofstream(bin / "exiftool") << "#!/bin/sh\n"; }
  std::filesystem::permissions(bin / "exiftool", std::filesystem::perms::owner_all);
  test::ScopedEnv process_language("LANG", "ru_RU.UTF-8");

  ServiceOptions options;
  options.environment = test::environment_of({{"PATH", bin.string()}, {"LANG", "uk_UA.UTF-8"}});
  Services services{ProfileLayout(dir.path() / "profile"), options};
  EXPECT_EQ(services.environment().value("PATH"), bin.string());
  EXPECT_EQ(locate_tool(kExiftoolFileName, kExiftoolPathVar, services.tools()), bin / "exiftool");
  EXPECT_EQ(locate_tool(kFfmpegFileName, kFfmpegPathVar, services.tools()), std::nullopt);
  auto settings = services.settings().load();
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(settings->language, "uk");
}

// The context's seam is the one its services write through: a stand-in passed in the
// options sees the settings file replaced, and a context given none writes for real.
TEST(Services, FileIoFromTheOptionsCarriesTheSettingsWrites) {
  test::TempDir dir;
  auto recording = std::make_shared<test::RecordingFileIo>();
  ServiceOptions options;
  options.file_io = recording;
  Services services{ProfileLayout(dir.path()), options};
  EXPECT_EQ(&services.file_io(), recording.get());
  ASSERT_TRUE(services.settings().write(AppSettings{}).ok());
  std::vector<std::string> ops;
  for (const test::FileStep& step : recording->steps()) ops.push_back(step.op);
  EXPECT_EQ(ops, (std::vector<std::string>{"create_folders", "write", "flush_file", "rename", "flush_folder"}));
  EXPECT_EQ(recording->steps().at(0).path, dir.path());
  EXPECT_EQ(recording->steps().at(3).path, dir / "settings.json");

  test::TempDir plain_dir;
  Services plain{ProfileLayout(plain_dir.path())};
  EXPECT_NE(dynamic_cast<RealFileIo*>(&plain.file_io()), nullptr);
}

// The catalog's durable steps are the context's too: a write transaction's commit is
// one step of the seam in the options, a read's none, and the sync that ends a
// deferral one flush of the write-ahead log.
TEST(Services, CatalogCommitsAndTheDeferredLogSyncGoThroughTheContextsSeam) {
  test::TempDir dir;
  const ProfileLayout profile(dir.path());
  std::filesystem::create_directories(profile.catalog_path().parent_path());
  db::testing::make_catalog(profile.catalog_path(), 6);
  auto recording = std::make_shared<test::RecordingFileIo>();
  ServiceOptions options;
  options.file_io = recording;
  options.parts = [](Services&) {};
  Services services{profile, options};
  ASSERT_TRUE(services.catalog().open_catalog().ok());
  auto write_row = [&services] {
    db::PooledConnection conn = *services.catalog().borrow();
    db::Transaction write = *db::Transaction::begin(*conn, db::TransactionMode::Immediate);
    EXPECT_TRUE(conn->exec("CREATE TABLE IF NOT EXISTS probe(x); INSERT INTO probe VALUES(1)").ok());
    EXPECT_TRUE(write.commit().ok());
  };
  recording->clear();
  write_row();
  const std::vector<test::FileStep> one_commit{{"commit", {}, Durability::journal}};
  EXPECT_EQ(recording->steps(), one_commit);
  {
    db::PooledConnection conn = *services.catalog().borrow();
    db::Transaction read = *db::Transaction::begin(*conn);
    EXPECT_EQ(*conn->query_int64("SELECT count(*) FROM probe"), 1);
    ASSERT_TRUE(read.commit().ok());
  }
  EXPECT_EQ(recording->steps(), one_commit);

  recording->clear();
  db::DeferredCommitSyncs deferred = services.catalog().defer_commit_syncs();
  write_row();
  ASSERT_TRUE(deferred.finish().ok());
  EXPECT_EQ(recording->steps(),
            (std::vector<test::FileStep>{{"commit", {}, Durability::journal},
                                         {"flush_file", profile.catalog_path().native() + "-wal",
                                          Durability::journal}}));
}

}  // namespace
}  // namespace quillet
