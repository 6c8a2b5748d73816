/*
 * Exercises the SQLite wrapper against real databases, in memory where one connection is enough
 * and in temporary files where two must compete for locks. It covers binding and reading values,
 * reuse of prepared statements, error texts, transaction guards with nesting, and online backup.
 * Failures arrive as Status or Result values, and many tests rely on scope: a guard or statement
 * does its clean-up when its block ends, so the braces are part of what is tested.
 */
#include "db/sqlite.h"

#include <gtest/gtest.h>

#include <limits>

#include "db/db_test_support.h"
#include "lib/errors.h"

namespace quillet::db {
namespace {

using namespace quillet::db::testing;

TEST(Sqlite, ValuesRoundTripThroughBindAndColumn) {
  Connection c = *Connection::open_memory();
  exec_ok(c, "CREATE TABLE t(i INTEGER, r REAL, s TEXT, b BLOB, n)");
  // The explicit length keeps the bytes after the NUL; without it the string would end at "a".
  const std::string with_nul("a\0b", 3);
  struct Row {
    std::int64_t i;
    double r;
    std::string s;
  } rows[] = {
      {std::numeric_limits<std::int64_t>::min(), -0.5, ""},
      {std::numeric_limits<std::int64_t>::max(), 1e300, with_nul},
      {0, 3.25, "Ünïcode ✓ '; DROP TABLE t; --"},
  };
  Statement ins = *c.prepare("INSERT INTO t(i, r, s, b, n) VALUES (?1, ?2, ?3, ?4, ?5)");
  for (const Row& row : rows) {
    // bind_all fills parameters 1 to 3 and the next two calls add 4 and 5. Parameters count from
    // 1, while the column reads below count from 0.
    ASSERT_TRUE(ins.bind_all(row.i, row.r, row.s).ok());
    ASSERT_TRUE(ins.bind_blob(4, row.s).ok());
    // An empty optional is stored as NULL.
    ASSERT_TRUE(ins.bind(5, std::optional<std::int64_t>()).ok());
    ASSERT_TRUE(ins.run().ok());
  }
  // rowid follows insertion order, so the loop can walk the same array alongside the result.
  Statement sel = *c.prepare("SELECT i, r, s, b, n, typeof(s) FROM t ORDER BY rowid");
  for (const Row& row : rows) {
    ASSERT_TRUE(*sel.step());
    EXPECT_EQ(sel.column_int64(0), row.i);
    EXPECT_EQ(sel.column_double(1), row.r);
    EXPECT_EQ(sel.column_text(2), row.s);
    EXPECT_EQ(sel.column_blob(3), row.s);
    // The first row's blob has no bytes, yet it must read back as a blob and not as NULL.
    EXPECT_EQ(sel.column_type(3), ColumnType::Blob);
    EXPECT_TRUE(sel.column_is_null(4));
    EXPECT_EQ(sel.column_opt_text(4), std::nullopt);
    EXPECT_EQ(sel.column_text(5), "text");  // empty text stays text, not NULL
  }
  EXPECT_FALSE(*sel.step());
  EXPECT_EQ(int_of(c, "SELECT count(*) FROM t"), 3);  // the text above was a value, not SQL
}

TEST(Sqlite, AKeptStatementComesBackUnboundAndReset) {
  Connection c = *Connection::open_memory();
  exec_ok(c, "CREATE TABLE t(v); INSERT INTO t VALUES (1), (2)");
  const char* sql = "SELECT v, ?1 FROM t ORDER BY v";
  {
    // Holds a binding and an open cursor when its block ends, the state most likely to leak into a
    // later statement with the same text.
    Statement first = *c.prepare(sql);
    ASSERT_TRUE(first.bind(1, "old").ok());
    ASSERT_TRUE(*first.step());  // left in the middle of its rows
    // The same text while the first is alive is a statement of its own.
    Statement second = *c.prepare(sql);
    ASSERT_TRUE(*second.step());
    EXPECT_EQ(second.column_int64(0), 1);
    EXPECT_TRUE(second.column_is_null(1));
    EXPECT_TRUE(c.has_live_statements());
  }
  // Statements kept for reuse do not count as live once their handles are gone.
  EXPECT_FALSE(c.has_live_statements());
  {
    Statement again = *c.prepare(sql);
    ASSERT_TRUE(*again.step());
    EXPECT_EQ(again.column_int64(0), 1);   // from the first row
    EXPECT_TRUE(again.column_is_null(1));  // no binding left over
  }
  // A schema change reaches a kept statement.
  {
    // Uses the same text as the count at the end of the test. Before the table is replaced the
    // answer is 2; afterwards it must be 1, so an old plan or result would show.
    Statement count = *c.prepare("SELECT count(*) FROM t");
    ASSERT_TRUE(*count.step());
  }
  exec_ok(c, "DROP TABLE t; CREATE TABLE t(v); INSERT INTO t VALUES (7)");
  EXPECT_EQ(int_of(c, "SELECT count(*) FROM t"), 1);
}

TEST(Sqlite, FailuresCarryTheEngineMessage) {
  Connection c = *Connection::open_memory();
  exec_ok(c, "CREATE TABLE t(id TEXT PRIMARY KEY, v TEXT NOT NULL)");
  exec_ok(c, "INSERT INTO t VALUES ('a', 'x')");

  Status dup = c.execute("INSERT INTO t VALUES (?1, ?2)", "a", "y");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error(), "UNIQUE constraint failed: t.id");
  Status null = c.execute("INSERT INTO t VALUES (?1, ?2)", "b", nullptr);
  // The conditional lets an unexpected success fail as a plain text mismatch, without asking a
  // successful status for its error. The same form is used further down.
  EXPECT_EQ(null.ok() ? "" : null.error(), "NOT NULL constraint failed: t.v");

  Result<Statement> bad = c.prepare("SELEC 1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "near \"SELEC\": syntax error");
  // Text after the first statement is refused at prepare. The count on the next line shows that
  // the DELETE did not run.
  EXPECT_FALSE(c.prepare("SELECT 1; DELETE FROM t").ok());
  EXPECT_EQ(int_of(c, "SELECT count(*) FROM t"), 1);

  // A query without rows is an error of its own, so callers can tell it from a stored 0.
  Result<std::int64_t> none = c.query_int64("SELECT 1 FROM t WHERE id = ?1", "zzz");
  EXPECT_EQ(none.ok() ? "" : none.error(), "Query returned no rows");

  EXPECT_EQ(coded_error_sqlite(err::dbOpen, dup.error()), "quillet:dbOpen|UNIQUE constraint failed: t.id");
  EXPECT_EQ(sqlite_code_text(5), "database is locked");

  TempDir dir;
  OpenOptions no_create;
  // Without this a missing file would be created as an empty database and the open would succeed.
  no_create.create = false;
  Result<Connection> missing = Connection::open(dir / "absent.db", no_create);
  EXPECT_EQ(missing.ok() ? "" : missing.error(), "unable to open database file");
}

class TransactionTest : public ::testing::TestWithParam<TransactionMode> {};

TEST_P(TransactionTest, RollsBackUnlessCommitted) {
  TempDir dir;
  Connection c = open_db(dir / "t.db");
  exec_ok(c, "CREATE TABLE t(x INTEGER)");
  {
    // The block ends without a commit, so the guard's destructor has to roll back the insert.
    // in_transaction() is true in deferred mode too, although no lock is held yet.
    Transaction tx = *Transaction::begin(c, GetParam());
    ASSERT_TRUE(c.in_transaction());
    exec_ok(c, "INSERT INTO t VALUES (1)");
  }
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(int_of(c, "SELECT count(*) FROM t"), 0);
  {
    Transaction tx = *Transaction::begin(c, GetParam());
    exec_ok(c, "INSERT INTO t VALUES (2)");
    ASSERT_TRUE(tx.commit().ok());
    // After a commit the guard is inactive, so its destructor leaves the stored row alone.
    EXPECT_FALSE(tx.active());
  }
  EXPECT_EQ(int_of(c, "SELECT count(*) FROM t"), 1);
  // A guard whose transaction the engine (or the caller) already ended does nothing
  // harmful when it goes away.
  {
    Transaction tx = *Transaction::begin(c, GetParam());
    exec_ok(c, "INSERT INTO t VALUES (3)");
    exec_ok(c, "ROLLBACK");
  }
  EXPECT_EQ(int_of(c, "SELECT count(*) FROM t"), 1);
  EXPECT_FALSE(c.in_transaction());
}

// Names each run after its mode, so a failure shows which one broke. The default branch serves
// Exclusive and gives every path a return value.
INSTANTIATE_TEST_SUITE_P(Modes, TransactionTest,
                         ::testing::Values(TransactionMode::Deferred, TransactionMode::Immediate,
                                           TransactionMode::Exclusive),
                         [](const ::testing::TestParamInfo<TransactionMode>& info) {
                           switch (info.param) {
                             case TransactionMode::Deferred: return std::string("Deferred");
                             case TransactionMode::Immediate: return std::string("Immediate");
                             default: return std::string("Exclusive");
                           }
                         });

// A guard begun inside a caller's transaction: what it commits stays the caller's
// to keep or drop, and what it rolls back is only its own part.
TEST(Sqlite, TransactionInsideACallersTransactionNests) {
  TempDir dir;
  Connection c = open_db(dir / "t.db");
  exec_ok(c, "CREATE TABLE t(x INTEGER)");
  {
    Transaction outer = *Transaction::begin(c, TransactionMode::Immediate);
    exec_ok(c, "INSERT INTO t VALUES (1)");
    {
      // SQLite refuses a BEGIN inside an open transaction, so the guard has to nest here even
      // though a mode is passed.
      Transaction kept = *Transaction::begin(c, TransactionMode::Immediate);
      EXPECT_TRUE(kept.nested());
      exec_ok(c, "INSERT INTO t VALUES (2)");
      ASSERT_TRUE(kept.commit().ok());
    }
    {
      Transaction dropped = *Transaction::begin(c);
      exec_ok(c, "INSERT INTO t VALUES (3)");
      {
        Transaction deeper = *Transaction::begin(c);
        exec_ok(c, "INSERT INTO t VALUES (4)");
        ASSERT_TRUE(deeper.commit().ok());
      }
    }  // rolled back with what the deeper guard kept in it
    EXPECT_TRUE(c.in_transaction());
    // Joins the values without a separator and reads the text as a number: rows 1 and 2 give "12".
    // A surviving 3 or 4 would give 123 or 1234.
    EXPECT_EQ(int_of(c, "SELECT group_concat(x, '') FROM (SELECT x FROM t ORDER BY x)"), 12);
    ASSERT_TRUE(outer.commit().ok());
  }
  EXPECT_EQ(int_of(c, "SELECT group_concat(x, '') FROM (SELECT x FROM t ORDER BY x)"), 12);
  // The caller's rollback also takes back what a nested guard committed.
  {
    Transaction outer = *Transaction::begin(c);
    exec_ok(c, "INSERT INTO t VALUES (5)");
    // Guards are destroyed in reverse order: first inner, already committed, then outer, which was
    // not and so takes back both 5 and 6.
    Transaction inner = *Transaction::begin(c);
    exec_ok(c, "INSERT INTO t VALUES (6)");
    ASSERT_TRUE(inner.commit().ok());
  }
  EXPECT_EQ(int_of(c, "SELECT group_concat(x, '') FROM (SELECT x FROM t ORDER BY x)"), 12);
  // A nested guard outliving the caller's transaction (ended by the caller or the
  // engine) neither commits nor rolls back anything of a later one.
  {
    Transaction outer = *Transaction::begin(c);
    Transaction inner = *Transaction::begin(c);
    exec_ok(c, "INSERT INTO t VALUES (7)");
    exec_ok(c, "ROLLBACK");
    // The ROLLBACK above ended the whole transaction, so there is nothing left for inner to
    // commit, and reporting success would hide the loss of row 7.
    EXPECT_FALSE(inner.commit().ok());
  }
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(int_of(c, "SELECT group_concat(x, '') FROM (SELECT x FROM t ORDER BY x)"), 12);
}

TEST(Sqlite, TransactionGuardFollowsAMovedConnection) {
  TempDir dir;
  Connection a = open_db(dir / "t.db");
  exec_ok(a, "CREATE TABLE t(x INTEGER)");
  {
    Transaction tx = *Transaction::begin(a);
    exec_ok(a, "INSERT INTO t VALUES (1)");
    // Moves the connection away and back while the guard is open. At the end of the block "moved"
    // is destroyed first and then the guard, whose rollback must still reach the database through
    // "a".
    Connection moved = std::move(a);
    a = std::move(moved);
  }
  EXPECT_EQ(int_of(a, "SELECT count(*) FROM t"), 0);
}

TEST(Sqlite, ImmediateTakesTheWriteLockAtOnce) {
  TempDir dir;
  Connection a = open_db(dir / "t.db");
  Connection b = open_db(dir / "t.db");
  exec_ok(a, "CREATE TABLE t(x INTEGER)");
  {
    Transaction deferred = *Transaction::begin(a, TransactionMode::Deferred);
    Result<Transaction> other = Transaction::begin(b, TransactionMode::Immediate);
    EXPECT_TRUE(other.ok());  // a deferred transaction holds no lock yet
  }
  Transaction held = *Transaction::begin(a, TransactionMode::Immediate);
  // The refusal comes from begin itself, not from the first write, so a caller learns of the
  // conflict before doing any work.
  Result<Transaction> other = Transaction::begin(b, TransactionMode::Immediate);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), "database is locked");
}

TEST(Sqlite, FailedCommitLeavesNoOpenTransaction) {
  TempDir dir;
  Connection a = open_db(dir / "t.db");
  Connection b = open_db(dir / "t.db");
  exec_ok(a, "CREATE TABLE t(x INTEGER); INSERT INTO t VALUES (1)");
  {
    // The transaction keeps the read lock after the count has finished; without it the lock would
    // be gone before the writer commits.
    Transaction reader = *Transaction::begin(b);
    EXPECT_EQ(int_of(b, "SELECT count(*) FROM t"), 1);  // b holds a read lock
    Transaction tx = *Transaction::begin(a);
    exec_ok(a, "INSERT INTO t VALUES (2)");
    Status st = tx.commit();  // rollback journal: the writer cannot commit past a reader
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "database is locked");
  }
  // SQLite leaves a transaction open when its commit meets a lock, so the guard has to roll it
  // back. Otherwise the connection would stay inside it and the count below would be 2.
  EXPECT_FALSE(a.in_transaction());
  EXPECT_EQ(int_of(a, "SELECT count(*) FROM t"), 1);
}

TEST(Sqlite, OnlineBackupCopiesAConsistentSnapshot) {
  TempDir dir;
  Connection src = open_db(dir / "src.db");
  // The page size has to be set before the first table is created. Small pages make the file span
  // many backup steps: 2000 rows of 200 bytes are 400,000 bytes, or about 390 pages of 1024.
  exec_ok(src, "PRAGMA page_size=1024; CREATE TABLE t(x TEXT)");
  Statement ins = *src.prepare("INSERT INTO t VALUES (?1)");
  // One transaction around all the inserts avoids a separate commit to disk for each of the 2000
  // rows.
  exec_ok(src, "BEGIN");
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(ins.bind(1, std::string(200, static_cast<char>('a' + i % 26))).ok());
    ASSERT_TRUE(ins.run().ok());
  }
  exec_ok(src, "COMMIT");
  ASSERT_GT(int_of(src, "PRAGMA page_count"), 300);  // several steps of 100 pages

  ASSERT_TRUE(std::filesystem::exists(dir / "src.db"));
  {
    // The inner block closes the stream, so the text is in the file before the backup opens it.
    std::ofstream stale(dir / "copy.db");
    stale << "old content that is not a database";
  }
  // A destination that exists but is no database gives an error; once it is removed, the same call
  // succeeds.
  Status st = backup_database(src, dir / "copy.db");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "file is not a database");
  std::filesystem::remove(dir / "copy.db");
  st = backup_database(src, dir / "copy.db");
  ASSERT_TRUE(st.ok()) << st.error();
  Connection copy = open_db(dir / "copy.db");
  EXPECT_EQ(int_of(copy, "SELECT count(*) FROM t"), 2000);
  EXPECT_EQ(text_of(copy, "PRAGMA integrity_check"), "ok");
}

TEST(Sqlite, BackupEndsWhenTheSourceIsLocked) {
  TempDir dir;
  Connection src = open_db(dir / "src.db");
  exec_ok(src, "CREATE TABLE t(x); INSERT INTO t VALUES (1)");
  Connection writer = open_db(dir / "src.db");
  // With a rollback journal an exclusive lock keeps out readers as well, so the backup cannot read
  // its source. It must return the error and not go on retrying for as long as the writer holds
  // on.
  Transaction tx = *Transaction::begin(writer, TransactionMode::Exclusive);
  Status st = backup_database(src, dir / "copy.db");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "database is locked");
}

}  // namespace
}  // namespace quillet::db
