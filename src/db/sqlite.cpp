#include "db/sqlite.h"

#include <sqlite3.h>

#include <iterator>
#include <utility>
#include <vector>

#include "lib/clock.h"
#include "lib/errors.h"
#include "lib/file_io.h"

namespace quillet::db {

std::string sqlite_code_text(int rc) {
  const char* s = sqlite3_errstr(rc);
  return s ? s : "unknown error";
}

namespace {

// The system's error behind the handle's latest I/O failure. The engine records it
// for a failed statement, but not for one whose commit failed (where a write into
// the log hits a full disk or the file-size limit): the files keep theirs.
int sqlite_os_error(sqlite3* db) {
  if (const int os_error = sqlite3_system_errno(db); os_error != 0) return os_error;
  auto file_error = [](sqlite3_file* file) {
    int os_error = 0;
    // The in-memory journal has no file control.
    if (file != nullptr && file->pMethods != nullptr && file->pMethods->xFileControl != nullptr)
      file->pMethods->xFileControl(file, SQLITE_FCNTL_LAST_ERRNO, &os_error);
    return os_error;
  };
  sqlite3_file* log = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) == SQLITE_OK)
    if (const int os_error = file_error(log); os_error != 0) return os_error;
  int os_error = 0;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_LAST_ERRNO, &os_error) == SQLITE_OK) return os_error;
  return 0;
}

}  // namespace

std::string sqlite_error_text(sqlite3* db, int rc) {
  if (db != nullptr) {
    // The handle's message belongs to its latest failure; prefer it when it is about
    // the same primary code, so a constraint failure names its table and column.
    int last = sqlite3_errcode(db);
    const char* msg = sqlite3_errmsg(db);
    if (msg != nullptr && *msg != '\0' && (last & 0xff) == (rc & 0xff)) {
      // "disk I/O error" alone hides what the system said (a full disk, a missing
      // permission, the file-size limit): its own text follows.
      if ((rc & 0xff) != SQLITE_IOERR) return msg;
      const int os_error = sqlite_os_error(db);
      return os_error != 0 ? std::string(msg) + ": " + io_error_to_string(os_error) : std::string(msg);
    }
  }
  return sqlite_code_text(rc);
}

std::string coded_error_sqlite(ErrorCode code, std::string_view db_error_text) {
  return coded_error(code, db_error_text);
}

// ---- Writer gate -----------------------------------------------------------------

void WriterGate::acquire() {
  const std::thread::id me = std::this_thread::get_id();
  std::unique_lock lock(mu_);
  if (depth_ > 0 && owner_ == me) {
    ++depth_;
    return;
  }
  ++waiting_;
  cv_.wait(lock, [&] { return depth_ == 0; });
  --waiting_;
  owner_ = me;
  depth_ = 1;
}

int WriterGate::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

void WriterGate::release() {
  std::lock_guard lock(mu_);
  if (depth_ == 0) return;
  if (--depth_ == 0) {
    owner_ = std::thread::id();
    cv_.notify_one();
  }
}

namespace detail {

struct ConnLink {
  // Parsing dominates short queries: a finished statement is reset and kept for the
  // next prepare of the same text.
  static constexpr std::size_t kMaxCached = 48;

  sqlite3* db = nullptr;
  WriterGate* gate = nullptr;
  FileIo* file_io = nullptr;  // none: catalog_file_io's real one
  bool gate_held = false;
  int statements_writing = 0;
  int statements_alive = 0;
  std::vector<sqlite3_stmt*> cached;  // reset and unbound, the most recently used last
  std::chrono::milliseconds busy_budget{0};
  std::optional<std::chrono::steady_clock::time_point> busy_started;

  void hold_gate() {
    if (gate == nullptr || gate_held) return;
    gate->acquire();
    gate_held = true;
  }
  sqlite3_stmt* take_cached(std::string_view sql) {
    for (auto it = cached.rbegin(); it != cached.rend(); ++it) {
      if (std::string_view(sqlite3_sql(*it)) != sql) continue;
      sqlite3_stmt* stmt = *it;
      cached.erase(std::next(it).base());
      return stmt;
    }
    return nullptr;
  }
  // A statement its owner is done with: kept while the connection is open.
  void give_back(sqlite3_stmt* stmt) {
    --statements_alive;
    if (db == nullptr) {
      sqlite3_finalize(stmt);
      return;
    }
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    cached.push_back(stmt);
    if (cached.size() > kMaxCached) {
      sqlite3_finalize(cached.front());
      cached.erase(cached.begin());
    }
  }
  void drop_cached() {
    for (sqlite3_stmt* stmt : cached) sqlite3_finalize(stmt);
    cached.clear();
  }

  // Gives the gate back once nothing on the connection writes any more: no statement
  // in the middle of a write and no transaction open.
  void settle_gate() {
    if (!gate_held || statements_writing > 0 || (db != nullptr && sqlite3_get_autocommit(db) == 0)) return;
    gate_held = false;
    gate->release();
  }
};

}  // namespace detail

namespace {

// Runs a script statement by statement (as sqlite3_exec does), holding the writer
// gate from the first statement that writes.
Status exec_on(detail::ConnLink& link, std::string_view sql) {
  const char* p = sql.data();
  const char* end = sql.data() + sql.size();
  Status result;
  while (p < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(link.db, p, static_cast<int>(end - p), &stmt, &tail);
    if (rc != SQLITE_OK) {
      result = Error{sqlite_error_text(link.db, rc)};
      break;
    }
    p = tail;
    if (stmt == nullptr) continue;  // white space or a comment
    if (!sqlite3_stmt_readonly(stmt)) link.hold_gate();
    do rc = sqlite3_step(stmt);
    while (rc == SQLITE_ROW);
    if (rc != SQLITE_DONE) result = Error{sqlite_error_text(link.db, rc)};
    sqlite3_finalize(stmt);
    if (!result.ok()) break;
  }
  link.settle_gate();
  return result;
}

int budget_busy_handler(void* arg, int call_count) {
  auto* link = static_cast<detail::ConnLink*>(arg);
  const auto now = std::chrono::steady_clock::now();
  if (call_count == 0 || !link->busy_started) link->busy_started = now;
  if (now - *link->busy_started < link->busy_budget) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 1;
  }
  return 0;
}

}  // namespace

// ---- Statement -------------------------------------------------------------------

Statement::Statement(std::shared_ptr<detail::ConnLink> link, sqlite3_stmt* stmt)
    : link_(std::move(link)), db_(link_->db), stmt_(stmt) {
  ++link_->statements_alive;
}

Statement::Statement(Statement&& other) noexcept
    : link_(std::move(other.link_)),
      db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      writing_(std::exchange(other.writing_, false)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    end_write();
    if (stmt_) link_->give_back(stmt_);
    link_ = std::move(other.link_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    writing_ = std::exchange(other.writing_, false);
  }
  return *this;
}

Statement::~Statement() {
  end_write();
  if (stmt_) link_->give_back(stmt_);
}

void Statement::end_write() {
  if (!writing_) return;
  writing_ = false;
  --link_->statements_writing;
  link_->settle_gate();
}

Status Statement::check_bind(int rc) {
  if (rc == SQLITE_OK) return ok_status();
  if (rc == SQLITE_RANGE) return Error{"Invalid parameter index"};
  return Error{sqlite_error_text(db_, rc)};
}

Status Statement::bind(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Status Statement::bind(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value));
}

Status Statement::bind(int index, std::string_view text) {
  return check_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                        SQLITE_UTF8));
}

Status Statement::bind(int index, std::nullptr_t) {
  return check_bind(sqlite3_bind_null(stmt_, index));
}

Status Statement::bind_blob(int index, std::string_view bytes) {
  return check_bind(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}

Result<bool> Statement::step() {
  const bool writes = !sqlite3_stmt_readonly(stmt_);
  if (!writing_ && link_->gate != nullptr && writes) {
    link_->hold_gate();
    writing_ = true;
    ++link_->statements_writing;
  }
  int rc = SQLITE_OK;
  if (writes && !sqlite3_stmt_busy(stmt_) && sqlite3_get_autocommit(db_) != 0) {
    // A write outside any transaction commits on its own: its first step is a
    // durable step of the seam, as a transaction's COMMIT is.
    Status committed = catalog_file_io(link_->file_io).commit([&] {
      rc = sqlite3_step(stmt_);
      return ok_status();
    });
    if (!committed.ok()) {
      end_write();
      return committed.take_error();
    }
  } else {
    rc = sqlite3_step(stmt_);
  }
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) {
    end_write();
    return false;
  }
  // The statement's own reset reports the same error; read the message first.
  std::string text = sqlite_error_text(db_, rc);
  sqlite3_reset(stmt_);
  end_write();
  return Error{std::move(text)};
}

Status Statement::run() {
  for (;;) {
    Result<bool> r = step();
    if (!r.ok()) return r.take_error();
    if (!*r) break;
  }
  reset();
  return ok_status();
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  end_write();
}
void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

ColumnType Statement::column_type(int col) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Float;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

std::int64_t Statement::column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::column_double(int col) const { return sqlite3_column_double(stmt_, col); }

std::string_view Statement::column_text_view(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr) return {};
  return {reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)};
}

std::string Statement::column_text(int col) const { return std::string(column_text_view(col)); }

std::string Statement::column_blob(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr) return {};
  return {static_cast<const char*>(p), static_cast<std::size_t>(n)};
}

std::optional<std::int64_t> Statement::column_opt_int64(int col) const {
  if (column_is_null(col)) return std::nullopt;
  return column_int64(col);
}

std::optional<double> Statement::column_opt_double(int col) const {
  if (column_is_null(col)) return std::nullopt;
  return column_double(col);
}

std::optional<std::string> Statement::column_opt_text(int col) const {
  if (column_is_null(col)) return std::nullopt;
  return column_text(col);
}

std::string Statement::column_name(int col) const {
  const char* n = sqlite3_column_name(stmt_, col);
  return n ? n : "";
}

// ---- Connection ------------------------------------------------------------------

Connection::Connection() = default;
Connection::Connection(sqlite3* db) : db_(db), link_(std::make_shared<detail::ConnLink>()) { link_->db = db; }

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), link_(std::move(other.link_)), clock_(other.clock_) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    link_ = std::move(other.link_);
    clock_ = other.clock_;
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  if (link_) link_->drop_cached();
  if (db_) {
    // close_v2 defers the close until any statement still alive is finalized, so a
    // forgotten statement cannot keep the handle half-closed.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  if (!link_) return;
  link_->db = nullptr;
  // Closing rolls back an open transaction: nothing writes any more.
  if (link_->gate_held) {
    link_->gate_held = false;
    link_->gate->release();
  }
}

Result<Connection> Connection::open(const std::filesystem::path& path, const OpenOptions& options) {
  int flags = options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (!options.read_only && options.create) flags |= SQLITE_OPEN_CREATE;
  if (options.uri) flags |= SQLITE_OPEN_URI;
  if (options.no_mutex) flags |= SQLITE_OPEN_NOMUTEX;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = sqlite_error_text(db, rc);
    if (db) sqlite3_close_v2(db);
    return Error{std::move(text)};
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Result<Connection> Connection::open_memory() {
  return open(":memory:", OpenOptions{.read_only = false, .create = true, .uri = false, .no_mutex = true});
}

Status Connection::exec(std::string_view sql) { return exec_on(*link_, sql); }

Result<Statement> Connection::prepare(std::string_view sql) {
  if (sqlite3_stmt* cached = link_->take_cached(sql)) return Statement(link_, cached);
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
  if (rc != SQLITE_OK) {
    if (stmt) sqlite3_finalize(stmt);
    return Error{sqlite_error_text(db_, rc)};
  }
  if (stmt == nullptr) return Error{"Statement is empty"};
  // Only one statement per prepare: silently ignoring the rest would run half of it.
  for (const char* p = tail; p != nullptr && p < sql.data() + sql.size(); ++p) {
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != ';') {
      sqlite3_finalize(stmt);
      return Error{"Multiple statements provided"};
    }
  }
  return Statement(link_, stmt);
}

Result<std::int64_t> Connection::first_int64(Statement& st) {
  Result<bool> row = st.step();
  if (!row.ok()) return row.take_error();
  if (!*row) return Error{std::string(kQueryReturnedNoRows)};
  std::int64_t v = st.column_int64(0);
  st.reset();
  return v;
}

Result<std::optional<std::string>> Connection::first_opt_text(Statement& st) {
  Result<bool> row = st.step();
  if (!row.ok()) return row.take_error();
  if (!*row) return Error{std::string(kQueryReturnedNoRows)};
  std::optional<std::string> v = st.column_opt_text(0);
  st.reset();
  return v;
}

bool Connection::has_live_statements() const { return link_ != nullptr && link_->statements_alive > 0; }

bool Connection::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

Status Connection::set_busy_timeout(int milliseconds) {
  int rc = sqlite3_busy_timeout(db_, milliseconds);
  if (rc != SQLITE_OK) return Error{sqlite_error_text(db_, rc)};
  return ok_status();
}

Status Connection::set_busy_handler(int (*handler)(void*, int), void* arg) {
  int rc = sqlite3_busy_handler(db_, handler, arg);
  if (rc != SQLITE_OK) return Error{sqlite_error_text(db_, rc)};
  return ok_status();
}

Status Connection::set_busy_budget(std::chrono::milliseconds budget) {
  link_->busy_budget = budget;
  link_->busy_started.reset();
  return set_busy_handler(&budget_busy_handler, link_.get());
}

void Connection::set_writer_gate(WriterGate* gate) { link_->gate = gate; }
void Connection::set_file_io(FileIo* io) { link_->file_io = io; }
const Clock& Connection::clock() const { return clock_ ? *clock_ : Clock::system(); }

bool Connection::holds_writer_gate() const { return link_ && link_->gate_held; }

// ---- Transaction -----------------------------------------------------------------

FileIo& catalog_file_io(FileIo* io) { return io != nullptr ? *io : unseamed_file_io(); }

namespace {
// One name serves every nesting level: guards end in reverse order of their begin,
// and RELEASE and ROLLBACK TO act on the most recent savepoint of the name.
constexpr std::string_view kBeginNested = "SAVEPOINT quillet_nested";
constexpr std::string_view kReleaseNested = "RELEASE quillet_nested";
constexpr std::string_view kRollbackNested = "ROLLBACK TO quillet_nested; RELEASE quillet_nested";
}  // namespace

Result<Transaction> Transaction::begin(Connection& conn, TransactionMode mode) {
  detail::ConnLink& link = *conn.link_;
  if (conn.in_transaction()) {
    Status st = exec_on(link, kBeginNested);
    if (!st.ok()) return st.take_error();
    return Transaction(&link, true);
  }
  const char* sql = mode == TransactionMode::Immediate   ? "BEGIN IMMEDIATE"
                    : mode == TransactionMode::Exclusive ? "BEGIN EXCLUSIVE"
                                                         : "BEGIN DEFERRED";
  // An immediate or exclusive transaction takes the write lock at once; a deferred
  // one takes the gate with its first write.
  if (mode != TransactionMode::Deferred) link.hold_gate();
  Status st = exec_on(link, sql);
  if (!st.ok()) return st.take_error();
  return Transaction(&link, false);
}

Transaction::Transaction(Transaction&& other) noexcept
    : link_(std::exchange(other.link_, nullptr)), nested_(other.nested_) {}

Transaction::~Transaction() {
  if (link_ != nullptr) (void)rollback();
}

Status Transaction::commit() {
  if (link_ == nullptr) return Error{"Transaction is no longer active"};
  if (nested_) {
    // The engine may have ended the caller's transaction under us (a full disk, an
    // interrupt): nothing of ours is left to keep, and saying so is the caller's news.
    if (sqlite3_get_autocommit(link_->db) != 0) {
      link_ = nullptr;
      return Error{"Transaction is no longer active"};
    }
    Status st = exec_on(*link_, kReleaseNested);
    if (!st.ok()) return st;
    link_ = nullptr;
    return ok_status();
  }
  detail::ConnLink& link = *link_;
  const auto commit = [&link] { return exec_on(link, "COMMIT"); };
  // Only a transaction that wrote has anything to make durable; a read one
  // (deferred, no write yet) ends without a step.
  const bool writes = sqlite3_txn_state(link.db, nullptr) == SQLITE_TXN_WRITE;
  Status st = writes ? catalog_file_io(link.file_io).commit(commit) : commit();
  if (!st.ok()) {
    // A failed COMMIT (busy, deferred constraint) may leave the transaction open;
    // the guard stays armed so it is rolled back rather than left dangling.
    if (sqlite3_get_autocommit(link_->db) != 0) link_ = nullptr;
    return st;
  }
  link_ = nullptr;
  return ok_status();
}

Status Transaction::rollback() {
  detail::ConnLink* link = std::exchange(link_, nullptr);
  if (link == nullptr || link->db == nullptr) return ok_status();
  if (sqlite3_get_autocommit(link->db) != 0) {
    link->settle_gate();
    return ok_status();
  }
  if (nested_) {
    // Back to where this guard began, then out of the savepoint: the caller's
    // transaction goes on with what it had written before.
    return exec_on(*link, kRollbackNested);
  }
  return exec_on(*link, "ROLLBACK");
}

// ---- Backup ----------------------------------------------------------------------

Status backup_into(Connection& source, Connection& dest, int pages_per_step) {
  sqlite3_backup* b = sqlite3_backup_init(dest.handle(), "main", source.handle(), "main");
  if (b == nullptr) return Error{sqlite_error_text(dest.handle(), sqlite3_errcode(dest.handle()))};
  int rc;
  do {
    rc = sqlite3_backup_step(b, pages_per_step);
  } while (rc == SQLITE_OK);
  // finish reports the first error of the run; keep the step's own code if it has none.
  int finish = sqlite3_backup_finish(b);
  if (rc == SQLITE_DONE && finish == SQLITE_OK) return ok_status();
  int code = rc != SQLITE_DONE ? rc : finish;
  // Busy and locked come from the source side; their message is the engine's text.
  if ((code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED) return Error{sqlite_code_text(code)};
  return Error{sqlite_error_text(dest.handle(), code)};
}

Status backup_database(Connection& source, const std::filesystem::path& dest, int pages_per_step) {
  OpenOptions opts;
  opts.uri = false;
  Result<Connection> out = Connection::open(dest, opts);
  if (!out.ok()) return out.take_error();
  Status st = backup_into(source, *out, pages_per_step);
  if (!st.ok()) return st;
  out->close();
  return ok_status();
}

}  // namespace quillet::db
