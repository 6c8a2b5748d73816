#pragma once
// A thin RAII layer over the SQLite C API. Every SQL value goes through a bound
// parameter; SQL texts handed to these functions are the program's own constants.
//
// Failures come back as the engine's message text (sqlite_error_text); callers that
// report to the front end wrap it with coded_error_sqlite.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "lib/error_codes.h"
#include "lib/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quillet {
class Clock;
class FileIo;
}

namespace quillet::db {

// The text a failed call on `db` reports: the engine's message for the last failure
// (a constraint violation names its table and column), an I/O error's followed by
// the system's text of its cause ("disk I/O error: No space left on device (os
// error 28)"); for a failure without a message of its own, the engine's
// description of the result code `rc`.
std::string sqlite_error_text(sqlite3* db, int rc);
// The engine's description of a result code ("database is locked", ...).
std::string sqlite_code_text(int rc);
// "quillet:<code>|<database error text>".
std::string coded_error_sqlite(ErrorCode code, std::string_view db_error_text);

// The usage failure of a single-row query that finds nothing.
inline constexpr std::string_view kQueryReturnedNoRows = "Query returned no rows";

enum class ColumnType { Integer, Float, Text, Blob, Null };

// One writer at a time among the connections that share a gate. SQLite lets one
// connection write while the others wait in their busy handlers; with many threads
// of one process writing at once, those waits run into the busy limit although
// nobody outside the process holds the file. Writers of the process queue here
// instead, in order, and only another process can make them meet the busy limit.
// Re-entrant per thread: a thread that holds the gate through one connection does
// not wait for itself through another.
class WriterGate {
 public:
  void acquire();
  void release();
  // How many threads wait for the gate; lets a caller see that one has reached it.
  int waiting() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::thread::id owner_;
  int depth_ = 0;
  int waiting_ = 0;
};

namespace detail {
// Per-connection state that must not move when the Connection object moves:
// statements and transaction guards point at it.
struct ConnLink;
}  // namespace detail

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  bool valid() const { return stmt_ != nullptr; }
  sqlite3_stmt* handle() const { return stmt_; }

  // Parameters are 1-based, as in SQL ("?1").
  Status bind(int index, std::int64_t value);
  Status bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Status bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  Status bind(int index, double value);
  Status bind(int index, std::string_view text);
  Status bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Status bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Status bind(int index, std::nullptr_t);
  Status bind(int index, std::nullopt_t) { return bind(index, nullptr); }
  template <class T>
  Status bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, nullptr);
  }
  Status bind_blob(int index, std::string_view bytes);

  // Binds the values to ?1, ?2, ... in order.
  template <class... Args>
  Status bind_all(const Args&... args) {
    int index = 0;
    Status st;
    ((st.ok() ? (void)(st = bind(++index, args)) : (void)0), ...);
    return st;
  }

  // One step: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps to the end, discarding rows.
  Status run();
  // Ready to run again; the bindings stay.
  void reset();
  void clear_bindings();

  int column_count() const;
  ColumnType column_type(int col) const;
  bool column_is_null(int col) const { return column_type(col) == ColumnType::Null; }
  std::int64_t column_int64(int col) const;
  double column_double(int col) const;
  std::string column_text(int col) const;
  std::string_view column_text_view(int col) const;  // valid until the next step/reset
  std::string column_blob(int col) const;
  std::optional<std::int64_t> column_opt_int64(int col) const;
  std::optional<double> column_opt_double(int col) const;
  std::optional<std::string> column_opt_text(int col) const;
  std::string column_name(int col) const;

 private:
  friend class Connection;
  Statement(std::shared_ptr<detail::ConnLink> link, sqlite3_stmt* stmt);
  Status check_bind(int rc);
  // Ends this statement's hold on the writer gate, if it has one.
  void end_write();

  // Shared: a statement may outlive its connection (it is then finalized, not kept).
  std::shared_ptr<detail::ConnLink> link_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool writing_ = false;
};

struct OpenOptions {
  bool read_only = false;
  bool create = true;
  bool uri = true;
  // A connection is used by one thread at a time; the engine's own mutexes are off.
  bool no_mutex = true;
};

class Connection {
 public:
  Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens a database file. On failure the half-open handle is closed and the error
  // is the bare database error text.
  static Result<Connection> open(const std::filesystem::path& path, const OpenOptions& options = {});
  // A private in-memory database.
  static Result<Connection> open_memory();

  bool valid() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }
  void close();

  // Runs a batch of statements without parameters (schema scripts, pragmas).
  Status exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);

  // Prepares, binds and runs a statement that returns no rows of interest.
  template <class... Args>
  Status execute(std::string_view sql, const Args&... args) {
    Result<Statement> st = prepare(sql);
    if (!st.ok()) return st.take_error();
    Status b = st->bind_all(args...);
    if (!b.ok()) return b;
    return st->run();
  }
  // First column of the first row as an integer; kQueryReturnedNoRows when empty.
  template <class... Args>
  Result<std::int64_t> query_int64(std::string_view sql, const Args&... args) {
    Result<Statement> st = prepare(sql);
    if (!st.ok()) return st.take_error();
    Status b = st->bind_all(args...);
    if (!b.ok()) return b.take_error();
    return first_int64(*st);
  }
  template <class... Args>
  Result<std::optional<std::string>> query_opt_text(std::string_view sql, const Args&... args) {
    Result<Statement> st = prepare(sql);
    if (!st.ok()) return st.take_error();
    Status b = st->bind_all(args...);
    if (!b.ok()) return b.take_error();
    return first_opt_text(*st);
  }

  // True while a transaction is open (the connection is not in autocommit mode).
  bool in_transaction() const;
  // Whether a Statement prepared here is still alive (kept, finished ones do not count).
  bool has_live_statements() const;
  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;
  std::string error_text(int rc) const { return sqlite_error_text(db_, rc); }

  // The engine's own busy timeout (replaces any busy handler).
  Status set_busy_timeout(int milliseconds);
  // A busy handler: called with the number of earlier calls for the current lock;
  // return non-zero to try again.
  Status set_busy_handler(int (*handler)(void*, int), void* arg);
  // Waits on a locked database for about `budget` in 1 ms sleeps per locked
  // statement, then lets the statement fail with the engine's busy error.
  Status set_busy_budget(std::chrono::milliseconds budget);
  // Every write on this connection (a writing statement, an immediate or exclusive
  // transaction, a deferred one from its first write) holds `gate` until the
  // statement or the transaction ends. Set before the first statement.
  void set_writer_gate(WriterGate* gate);
  // Whether this connection holds its writer gate now (no statement writing and no
  // transaction open means it never does).
  bool holds_writer_gate() const;
  // The clock whose time this connection's writes are stamped with: the one its pool
  // was built with, or the system clock for a connection opened on its own.
  const Clock& clock() const;
  void set_clock(const Clock& clock) { clock_ = &clock; }
  // The seam each commit of a write transaction on this connection is a step of
  // (catalog_file_io); `io` outlives the connection. Set before the first statement.
  void set_file_io(FileIo* io);

 private:
  friend class Transaction;
  explicit Connection(sqlite3* db);
  static Result<std::int64_t> first_int64(Statement& st);
  static Result<std::optional<std::string>> first_opt_text(Statement& st);

  sqlite3* db_ = nullptr;
  std::shared_ptr<detail::ConnLink> link_;
  const Clock* clock_ = nullptr;
};

// The seam a catalog's durable steps go through: `io`, or the real file system for
// a catalog opened without the service context (db tests, command-line tools).
FileIo& catalog_file_io(FileIo* io);

enum class TransactionMode { Deferred, Immediate, Exclusive };

// Begins a transaction; unless commit() succeeds, the transaction is rolled back
// when the guard goes away (an error of that rollback is ignored: the caller reports
// the error that made it leave early). When the engine already ended the transaction
// itself, nothing is rolled back.
//
// On a connection whose caller already holds a transaction open, the guard nests
// instead (a savepoint): commit() keeps its writes in the caller's transaction, which
// alone makes them durable, and a rollback undoes only what was written since it
// began. The caller's transaction decides the lock: `mode` is then not used, so a
// caller that composes writes opens its own transaction immediate.
//
// The commit of an outermost transaction that writes is one durable step of the
// connection's seam (set_file_io); a nested or read-only commit is none.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& conn, TransactionMode mode = TransactionMode::Deferred);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  Status commit();
  // Rolls back now; an error is reported (the destructor ignores it).
  Status rollback();
  bool active() const { return link_ != nullptr; }
  // Whether this guard nests inside a transaction its caller opened.
  bool nested() const { return nested_; }

 private:
  // Holds the connection's link, not the Connection object, so moving the owning
  // Connection (or the pooled handle around it) does not disarm the guard.
  Transaction(detail::ConnLink* link, bool nested) : link_(link), nested_(nested) {}
  detail::ConnLink* link_ = nullptr;
  bool nested_ = false;
};

// Online backup of `source`'s main database into a new database file at `dest`
// (created or overwritten), `pages_per_step` pages per step with no pause between
// steps. A step that finds the source busy or locked ends the copy with that error.
Status backup_database(Connection& source, const std::filesystem::path& dest,
                       int pages_per_step = 100);
// The same into an open destination connection's main database.
Status backup_into(Connection& source, Connection& dest, int pages_per_step = 100);

}  // namespace quillet::db
