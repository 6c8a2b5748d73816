#include "db/connection/catalog_connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "db/db_test_support.h"
#include "lib/errors.h"
#include "lib/file_io.h"
#include "lib/forwarding_file_io.h"
#include "support/recording_file_io.h"
#include "support/test_clock.h"
#include "support/wait.h"

namespace quillet::db {
namespace {

using namespace quillet::db::testing;

class CatalogFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "data";
    path_ /= "quillet.db";
    std::filesystem::create_directories(path_.parent_path());
    make_catalog(path_, 6);
    Status st = open_catalog(path_);
    ASSERT_TRUE(st.ok()) << st.error();
  }
  TempDir dir_;
  std::filesystem::path path_;
};

// ---- Start-up open ---------------------------------------------------------------

TEST(OpenCatalog, NeverMigratesAnUnopenedProfile) {
  TempDir dir;
  const auto path = dir / "data" / "quillet.db";
  Status st = open_catalog(path);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "quillet:profileUpgrade|Catalog must be upgraded before use");
  ASSERT_TRUE(std::filesystem::is_directory(dir / "data"));
  Connection c = open_db(path);
  EXPECT_EQ(int_of(c, "SELECT count(*) FROM sqlite_master"), 0);
}

TEST(OpenCatalog, RefusesANewerCatalogAndLeavesItUnchanged) {
  TempDir dir;
  const auto path = dir / "quillet.db";
  make_catalog(path, 6);
  ASSERT_TRUE(open_catalog(path).ok());  // now in write-ahead-log mode
  {
    Connection c = open_db(path);
    exec_ok(c, "PRAGMA user_version=7");
  }
  ASSERT_FALSE(std::filesystem::exists(dir / "quillet.db-wal"));
  const std::string before = read_bytes(path);
  Status st = open_catalog(path);
  EXPECT_EQ(st.ok() ? "" : st.error(), "quillet:profileNewer");
  EXPECT_EQ(read_bytes(path), before);
  EXPECT_FALSE(std::filesystem::exists(dir / "quillet.db-wal"));
}

TEST(OpenCatalog, FolderAndOpenFailuresAreCoded) {
  TempDir dir;
  std::ofstream(dir / "file") << "x";
  Status st = open_catalog(dir / "file" / "data" / "quillet.db");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(coded_error_code(st.error()), "dbDirectory");
  EXPECT_TRUE(st.error().ends_with("(os error 20)")) << st.error();

  std::filesystem::create_directories(dir / "dir.db");
  st = open_catalog(dir / "dir.db");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "quillet:dbOpen|unable to open database file");
}

TEST_F(CatalogFixture, StartupOpenSetsTheWriteAheadLog) {
  Connection c = open_db(path_);
  EXPECT_EQ(text_of(c, "PRAGMA journal_mode"), "wal");
  // A fresh connection has foreign keys off until it is switched on; the pooled
  // connections do that themselves.
  CatalogPool pool(path_);
  PooledConnection p = *pool.borrow();
  EXPECT_EQ(int_of(*p, "PRAGMA foreign_keys"), 1);
}

// ---- The pool --------------------------------------------------------------------

TEST_F(CatalogFixture, PoolKeepsAtMostEightIdle) {
  CatalogPool pool(path_);
  std::vector<PooledConnection> borrowed;
  std::set<sqlite3*> handles;
  for (int i = 0; i < 9; ++i) {
    Result<PooledConnection> p = pool.borrow();
    ASSERT_TRUE(p.ok()) << p.error();
    handles.insert(p->conn().handle());
    borrowed.push_back(std::move(*p));
  }
  EXPECT_EQ(handles.size(), 9u);
  EXPECT_EQ(pool.idle_count(), 0u);
  borrowed.clear();
  EXPECT_EQ(pool.idle_count(), 8u);

  // Nine came back while at most eight may idle: the ninth was closed. Borrowing
  // eight empties the pool without opening anything new.
  for (int i = 0; i < 8; ++i) borrowed.push_back(*pool.borrow());
  EXPECT_EQ(pool.idle_count(), 0u);
  std::set<sqlite3*> reused;
  for (auto& p : borrowed) reused.insert(p->handle());
  EXPECT_EQ(reused.size(), 8u);
  for (sqlite3* h : reused) EXPECT_EQ(handles.count(h), 1u);
}

TEST_F(CatalogFixture, PoolLendsTheMostRecentlyReleased) {
  CatalogPool pool(path_);
  PooledConnection a = *pool.borrow();
  PooledConnection b = *pool.borrow();
  sqlite3* ha = a->handle();
  sqlite3* hb = b->handle();
  b.release();
  a.release();
  PooledConnection again = *pool.borrow();
  EXPECT_EQ(again->handle(), ha);
  PooledConnection next = *pool.borrow();
  EXPECT_EQ(next->handle(), hb);
}

// A write is stamped with the clock of the pool it came through, whichever way the
// repository reached the connection; only a connection opened on its own falls
// back to the system clock.
TEST_F(CatalogFixture, ConnectionsCarryTheirPoolsClock) {
  Clock clock;
  test::set_time(clock, test::kTestInstant);
  CatalogPool pool(path_, {}, clock);
  EXPECT_EQ(Catalog(pool).clock().now(), test::kTestInstant);
  {
    Result<PooledConnection> fresh = pool.borrow();
    ASSERT_TRUE(fresh.ok()) << fresh.error();
    EXPECT_EQ(&Catalog(*fresh).clock(), &clock);
    EXPECT_EQ(&Catalog(fresh->conn()).clock(), &clock);
  }
  Result<PooledConnection> reused = pool.borrow();
  ASSERT_TRUE(reused.ok()) << reused.error();
  EXPECT_EQ(pool.idle_count(), 0u);
  EXPECT_EQ(&Catalog(*reused).clock(), &clock);

  Result<Connection> own = open_catalog_connection(path_, {}, clock);
  ASSERT_TRUE(own.ok()) << own.error();
  Connection moved = std::move(*own);
  EXPECT_EQ(&Catalog(moved).clock(), &clock);
  Result<Connection> alone = open_catalog_connection(path_);
  ASSERT_TRUE(alone.ok()) << alone.error();
  EXPECT_EQ(&Catalog(*alone).clock(), &Clock::system());

  // The start-up open writes its seed rows at the pool's time too.
  const auto fresh_path = dir_ / "fresh" / "quillet.db";
  std::filesystem::create_directories(fresh_path.parent_path());
  make_catalog(fresh_path, 6);
  ASSERT_TRUE(CatalogPool(fresh_path, {}, clock).open_catalog().ok());
  Connection c = open_db(fresh_path);
  EXPECT_EQ(text_of(c, "SELECT group_concat(DISTINCT created_at_utc) FROM stock_accounts"),
            "2026-03-04T05:06:07.120+00:00");
}

TEST_F(CatalogFixture, OverlappingBorrowersOnThreads) {
  CatalogPool pool(path_);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        Result<PooledConnection> p = pool.borrow();
        if (!p.ok()) { ++failures; ADD_FAILURE() << p.error(); continue; }
        Status st = (*p)->execute("INSERT OR REPLACE INTO rule_settings(key, value) VALUES (?1, ?2)",
                                  "k" + std::to_string(t), std::to_string(i));
        if (!st.ok()) { ++failures; ADD_FAILURE() << st.error(); }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(pool.idle_count(), 8u);
  PooledConnection p = *pool.borrow();
  EXPECT_EQ(int_of(*p, "SELECT count(*) FROM rule_settings"), 12);
}

TEST(CatalogPoolTest, OlderCatalogIsRefusedAndNothingIsPooled) {
  TempDir dir;
  const auto path = dir / "quillet.db";
  make_catalog(path, 5);
  CatalogPool pool(path);
  Result<PooledConnection> p = pool.borrow();
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error(), "quillet:profileUpgrade|Catalog must be upgraded before use");
  EXPECT_EQ(pool.idle_count(), 0u);
}

TEST_F(CatalogFixture, ChangedConnectionNeverReturnsChanged) {
  CatalogPool pool(path_);
  struct Case {
    const char* name;
    const char* change;
    bool keeps_reading;  // a started statement outlives the borrow
  } cases[] = {
      {"foreign keys off", "PRAGMA foreign_keys=OFF", false},
      {"read-only by pragma", "PRAGMA query_only=ON", false},
      {"left inside a transaction", "BEGIN IMMEDIATE; INSERT INTO rule_settings VALUES ('half', 'done')", false},
      {"statement still reading", "SELECT 1", true},
      {"temporary table shadowing a catalog table", "CREATE TEMP TABLE rule_settings(key TEXT, value TEXT)", false},
      {"attached database", "ATTACH ':memory:' AS scratch", false},
  };
  int round = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::optional<Statement> reading;
    {
      PooledConnection p = *pool.borrow();
      exec_ok(*p, k.change);
      if (k.keeps_reading) {
        reading.emplace(*p->prepare("SELECT key FROM rule_settings"));
        ASSERT_TRUE(*reading->step());
      }
    }
    EXPECT_EQ(pool.idle_count(), 0u);
    // A write from elsewhere must be visible to the next borrower.
    const std::string key = "outside" + std::to_string(++round);
    {
      Connection other = open_db(path_);
      ASSERT_TRUE(other.execute("INSERT INTO rule_settings VALUES (?1, 'v')", key).ok());
    }
    PooledConnection p = *pool.borrow();
    EXPECT_EQ(int_of(*p, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(int_of(*p, "PRAGMA query_only"), 0);
    EXPECT_FALSE(p->in_transaction());
    EXPECT_EQ(int_of(*p, "SELECT count(*) FROM rule_settings WHERE key='half'"), 0);
    EXPECT_EQ(*p->query_int64("SELECT count(*) FROM rule_settings WHERE key=?1", key), 1);
    EXPECT_EQ(int_of(*p, "SELECT count(*) FROM pragma_database_list WHERE name='scratch'"), 0);
    // The abandoned write lock is gone: writing works at once.
    ASSERT_TRUE(p->exec("INSERT OR REPLACE INTO rule_settings VALUES ('k', 'v')").ok());
    p.release();
    EXPECT_EQ(pool.idle_count(), 1u);
    // Drain the idle one so the next case starts from an empty pool.
    PooledConnection drained = *pool.borrow();
    drained.discard();
  }
}

TEST_F(CatalogFixture, FailedTransactionLeavesNothingAndConnectionIsReusable) {
  CatalogPool pool(path_);
  auto operation = [&]() -> Status {
    PooledConnection p = QTRY(pool.borrow());
    Transaction tx = QTRY(Transaction::begin(*p));
    QTRY(p->execute("INSERT INTO rule_settings(key, value) VALUES (?1, ?2)", "a", "1"));
    QTRY(p->execute("INSERT INTO rule_settings(key, value) VALUES (?1, ?2)", "a", "2"));  // duplicate key
    return tx.commit();
  };
  Status st = operation();
  EXPECT_EQ(st.ok() ? "" : st.error(), "UNIQUE constraint failed: rule_settings.key");
  EXPECT_EQ(pool.idle_count(), 1u);
  PooledConnection p = *pool.borrow();
  EXPECT_EQ(int_of(*p, "SELECT count(*) FROM rule_settings"), 0);
}

// ---- Waiting on a locked catalog ---------------------------------------------------

TEST_F(CatalogFixture, WriteWaitsForAShortLock) {
  CatalogPool pool(path_);
  Connection holder = open_db(path_);
  Transaction held = *Transaction::begin(holder, TransactionMode::Immediate);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(held.commit().ok());
  });
  PooledConnection p = *pool.borrow();
  Status st = p->execute("INSERT INTO rule_settings(key, value) VALUES ('waited', '1')");
  release.join();
  EXPECT_TRUE(st.ok()) << st.error();
}

TEST_F(CatalogFixture, WriteGivesUpOnALongLock) {
  CatalogPool pool(path_, CatalogOptions{.busy_budget = std::chrono::milliseconds(400)});
  Connection holder = open_db(path_);
  Transaction held = *Transaction::begin(holder, TransactionMode::Immediate);
  PooledConnection p = *pool.borrow();
  const auto start = std::chrono::steady_clock::now();
  Status st = p->execute("INSERT INTO rule_settings(key, value) VALUES ('late', '1')");
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "database is locked");
  // It waited rather than failing at once, and it did give up.
  EXPECT_GE(waited, std::chrono::milliseconds(400));
  EXPECT_LT(waited, std::chrono::seconds(60));
}

// ---- The writer gate -----------------------------------------------------------------

// Many writers of one process queue at the gate instead of meeting the busy limit,
// however long each holds the write lock.
TEST_F(CatalogFixture, WritersOfOnePoolNeverMeetTheBusyLimit) {
  CatalogPool pool(path_, CatalogOptions{.busy_budget = std::chrono::milliseconds(50)});
  ASSERT_TRUE(pool.open_catalog().ok());
  constexpr int kThreads = 16;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        Result<PooledConnection> p = pool.borrow();
        if (!p.ok()) { ++failures; continue; }
        // Alternate the three ways of writing: a lone statement, a deferred
        // transaction that writes later, an immediate one.
        const std::string key = std::to_string(t) + "-" + std::to_string(i);
        Status st;
        if (i % 3 == 0) {
          st = (*p)->execute("INSERT INTO rule_settings(key, value) VALUES (?1, '1')", key);
        } else {
          auto tx = Transaction::begin(p->conn(), i % 3 == 1 ? TransactionMode::Deferred : TransactionMode::Immediate);
          if (!tx.ok()) { ++failures; continue; }
          st = (*p)->execute("INSERT INTO rule_settings(key, value) VALUES (?1, '1')", key);
          // Hold the write lock a while: without the gate the others would run out of budget.
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          if (st.ok()) st = tx->commit();
        }
        if (!st.ok()) ++failures;
        EXPECT_FALSE((*p)->holds_writer_gate());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  Connection check = open_db(path_);
  EXPECT_EQ(int_of(check, "SELECT count(*) FROM rule_settings WHERE key LIKE '%-%'"), kThreads * 20);
}

TEST(WriterGateTest, ReentrantOnOneThreadExclusiveAcrossThreads) {
  WriterGate gate;
  gate.acquire();
  gate.acquire();  // the same thread again: no wait
  std::atomic<bool> other_in{false};
  std::thread other([&] {
    gate.acquire();
    other_in = true;
    gate.release();
  });
  EXPECT_TRUE(quillet::test::wait_until([&] { return gate.waiting() == 1; })) << "the other thread waits at the gate";
  EXPECT_FALSE(other_in.load());
  gate.release();
  // Still held once. The other thread is known to wait at the gate, so a release
  // that opened it would let it in within this pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(other_in.load());
  EXPECT_EQ(gate.waiting(), 1);
  gate.release();
  other.join();
  EXPECT_TRUE(other_in.load());
}

// Only connections lent to the deferring thread while the deferral lasts commit
// without a sync each (another thread's commits keep theirs); once it has
// finished, the same connection syncs every commit again, and what was committed
// meanwhile is there for every reader.
TEST_F(CatalogFixture, DeferredCommitSyncsRelaxOnlyTheConnectionsLentMeanwhile) {
  CatalogPool pool(path_);
  auto sync_level = [](PooledConnection& c) { return *c->query_int64("PRAGMA synchronous"); };
  PooledConnection before = *pool.borrow();
  EXPECT_EQ(sync_level(before), 2);
  DeferredCommitSyncs deferred = pool.defer_commit_syncs();
  PooledConnection during = *pool.borrow();
  sqlite3* const relaxed = during->handle();
  EXPECT_EQ(sync_level(during), 1);
  EXPECT_EQ(sync_level(before), 2);
  std::thread([&] {
    PooledConnection elsewhere = *pool.borrow();
    EXPECT_EQ(sync_level(elsewhere), 2);
  }).join();
  exec_ok(*during, "CREATE TABLE deferred_probe(x); INSERT INTO deferred_probe VALUES(7)");
  during.release();
  Status synced = deferred.finish();
  ASSERT_TRUE(synced.ok()) << synced.error();
  EXPECT_TRUE(deferred.finish().ok());

  PooledConnection after = *pool.borrow();
  EXPECT_EQ(after->handle(), relaxed);
  EXPECT_EQ(sync_level(after), 2);
  EXPECT_EQ(int_of(*before, "SELECT x FROM deferred_probe"), 7);
}

// ---- The file-I/O seam -----------------------------------------------------------

// The real file system but for the catalog commit, which it refuses without running:
// what a cut at that step leaves behind.
class CommitRefusingFileIo final : public ForwardingFileIo {
 public:
  Status commit(const std::function<Status()>&) override { return Error{"commit refused"}; }
};

// Each commit of a write transaction is one step of the pool's seam, whichever
// mode it began in, and so is a write outside any transaction; a nested guard's
// commit and a read's are none. A seam that refuses the step leaves nothing
// committed, and the guard rolls the transaction back. A deferral's sync is one
// data flush of the log.
TEST_F(CatalogFixture, WriteCommitsAndTheDeferredLogSyncAreStepsOfTheSeam) {
  test::RecordingFileIo io;
  CatalogOptions options;
  options.file_io = &io;
  CatalogPool pool(path_, options);
  {
    PooledConnection c = *pool.borrow();
    exec_ok(*c, "CREATE TABLE seam_probe(x)");
  }
  auto insert = [](Connection& c, TransactionMode mode) -> Status {
    Transaction tx = QTRY(Transaction::begin(c, mode));
    QTRY(c.exec("INSERT INTO seam_probe VALUES(1)"));
    return tx.commit();
  };
  struct Case {
    const char* name;
    std::function<Status(Connection&)> run;
    std::size_t commits;
  };
  const std::vector<Case> cases = {
      {"immediate write", [&](Connection& c) { return insert(c, TransactionMode::Immediate); }, 1},
      {"deferred write", [&](Connection& c) { return insert(c, TransactionMode::Deferred); }, 1},
      {"exclusive write", [&](Connection& c) { return insert(c, TransactionMode::Exclusive); }, 1},
      {"read",
       [](Connection& c) -> Status {
         Transaction tx = QTRY(Transaction::begin(c));
         QTRY(c.query_int64("SELECT count(*) FROM seam_probe"));
         return tx.commit();
       },
       0},
      {"write of its own", [](Connection& c) { return c.execute("INSERT INTO seam_probe VALUES(3)"); }, 1},
      {"read of its own",
       [](Connection& c) -> Status {
         QTRY(c.query_int64("SELECT count(*) FROM seam_probe"));
         return ok_status();
       },
       0},
      {"nested write inside a write",
       [&](Connection& c) -> Status {
         Transaction outer = QTRY(Transaction::begin(c, TransactionMode::Immediate));
         QTRY(insert(c, TransactionMode::Immediate));
         return outer.commit();
       },
       1},
  };
  for (const Case& c : cases) {
    io.clear();
    PooledConnection conn = *pool.borrow();
    Status st = c.run(*conn);
    EXPECT_TRUE(st.ok()) << c.name << ": " << (st.ok() ? "" : st.error());
    EXPECT_EQ(io.steps(), std::vector<test::FileStep>(c.commits, {"commit", {}, Durability::journal})) << c.name;
  }

  Connection reader = open_db(path_);
  const std::int64_t committed = int_of(reader, "SELECT count(*) FROM seam_probe");
  CommitRefusingFileIo refusing;
  options.file_io = &refusing;
  CatalogPool refused(path_, options);
  {
    PooledConnection conn = *refused.borrow();
    {
      Transaction tx = *Transaction::begin(*conn, TransactionMode::Immediate);
      exec_ok(*conn, "INSERT INTO seam_probe VALUES(2)");
      Status st = tx.commit();
      EXPECT_EQ(st.ok() ? "<ok>" : st.error(), "commit refused");
      EXPECT_TRUE(conn->in_transaction());
    }
    EXPECT_FALSE(conn->in_transaction());
    Status alone = conn->execute("INSERT INTO seam_probe VALUES(4)");
    EXPECT_EQ(alone.ok() ? "<ok>" : alone.error(), "commit refused");
  }
  EXPECT_EQ(int_of(reader, "SELECT count(*) FROM seam_probe"), committed);
  reader.close();

  io.clear();
  DeferredCommitSyncs deferred = pool.defer_commit_syncs();
  {
    PooledConnection conn = *pool.borrow();
    ASSERT_TRUE(insert(*conn, TransactionMode::Immediate).ok());
  }
  Status synced = deferred.finish();
  ASSERT_TRUE(synced.ok()) << synced.error();
  EXPECT_EQ(io.steps(), (std::vector<test::FileStep>{{"commit", {}, Durability::journal},
                                                     {"flush_file", path_.native() + "-wal", Durability::journal}}));
}

}  // namespace
}  // namespace quillet::db
