#include "db/connection/catalog_connection.h"

#include <algorithm>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "db/migrations/migrations.h"
#include "db/schema/seed.h"
#include "lib/errors.h"
#include "lib/file_io.h"

namespace quillet::db {
namespace {

// True when the connection is in the state a borrower expects from the pool.
bool connection_is_pristine(Connection& conn) {
  if (!conn.valid() || conn.in_transaction()) return false;
  // A statement still alive belongs to the last borrower: a started one holds a read
  // snapshot that would hide later writes from the next borrower, and stepping it
  // later would use the connection from two threads at once.
  if (conn.has_live_statements()) return false;
  // Every borrow ends here, so the settings are read the cheap ways: the engine's
  // own calls where it has them, else plain statements that the connection keeps
  // prepared (the pragma table functions would compile a statement of their own at
  // each run).
  sqlite3* db = conn.handle();
  int foreign_keys = 0;
  if (sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FKEY, -1, &foreign_keys) != SQLITE_OK || foreign_keys != 1)
    return false;
  // Temporary objects shadow the catalog's own tables of the same name, and an
  // attached database adds names; either would change what the next borrower's
  // statements mean. Schemas 0 and 1 are main and temp: a third is attached.
  if (sqlite3_db_name(db, 2) != nullptr) return false;
  Result<std::int64_t> query_only = conn.query_int64("PRAGMA query_only");
  if (!query_only.ok() || *query_only != 0) return false;
  Result<std::int64_t> temporary = conn.query_int64("SELECT EXISTS (SELECT 1 FROM temp.sqlite_master)");
  return temporary.ok() && *temporary == 0;
}

// A pooled connection is opened while requests are served; when the file cannot be
// read at all (no file handles left, the folder gone), the catalog check's first read
// fails with "unable to open database file". That is the open failing, not a catalog
// to upgrade, and is reported so.
bool open_failed(Connection& conn) {
  return conn.valid() && (sqlite3_errcode(conn.handle()) & 0xff) == SQLITE_CANTOPEN;
}

Result<Connection> open_with_busy_wait(const std::filesystem::path& db_path, const CatalogOptions& options,
                                       std::optional<ErrorCode> busy_code) {
  Result<Connection> conn = Connection::open(db_path);
  if (!conn.ok()) return Error{coded_error_sqlite(err::dbOpen, conn.error())};
  // The busy handler goes in before the first read: a new connection's first look at
  // the file can meet another connection's checkpoint or close, and without the
  // handler that read fails at once with "database is locked".
  if (Status busy = conn->set_busy_budget(options.busy_budget); !busy.ok())
    return busy_code ? Error{coded_error_sqlite(*busy_code, busy.error())} : busy.take_error();
  if (Status current = ensure_catalog_current(*conn); !current.ok()) {
    if (open_failed(*conn)) return Error{coded_error_sqlite(err::dbOpen, conn->error_text(SQLITE_CANTOPEN))};
    return current.take_error();
  }
  return std::move(*conn);
}

}  // namespace

Result<Connection> open_catalog_connection(const std::filesystem::path& db_path, const CatalogOptions& options,
                                           const Clock& clock) {
  Connection conn = QTRY(open_with_busy_wait(db_path, options, std::nullopt));
  conn.set_clock(clock);
  conn.set_file_io(options.file_io);
  QTRY(conn.exec("PRAGMA foreign_keys=ON;"));
  return conn;
}

Status open_catalog(const std::filesystem::path& db_path, const CatalogOptions& options, const Clock& clock) {
  std::filesystem::path folder = db_path.parent_path();
  if (!folder.empty()) {
    if (std::error_code ec = catalog_file_io(options.file_io).create_folders(folder, Durability::replace))
      return Error{coded_error_io(err::dbDirectory, ec)};
  }
  Connection conn = QTRY(open_with_busy_wait(db_path, options, err::dbInitialize));
  conn.set_clock(clock);
  conn.set_file_io(options.file_io);
  Status pragmas = conn.exec("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;");
  if (!pragmas.ok()) return Error{coded_error_sqlite(err::dbInitialize, pragmas.error())};

  QTRY(seed_system_statuses(conn));
  QTRY(seed_builtin_stocks(conn));
  QTRY(seed_default_accounts(conn));
  conn.close();
  return ok_status();
}

// ---- Pool ------------------------------------------------------------------------

namespace {
// Names the calling thread without <thread> in the header: each thread has its
// own byte here, at an address no other living thread shares.
const void* current_thread_token() {
  static thread_local char token;
  return &token;
}
}  // namespace

struct PooledConnection::Shared {
  std::filesystem::path db_path;
  CatalogOptions options;
  const Clock* clock = nullptr;
  WriterGate writer_gate;
  mutable std::mutex mutex;
  // The threads with a DeferredCommitSyncs alive (once per deferral), under mutex.
  std::vector<const void*> deferring_threads;
  struct Idle {
    std::unique_ptr<Connection> conn;
    bool relaxed = false;
  };
  std::vector<Idle> idle;  // back is the most recent
};

bool PooledConnection::valid() const { return conn_ != nullptr && conn_->valid(); }

PooledConnection::PooledConnection(PooledConnection&& other) noexcept
    : pool_(std::move(other.pool_)), conn_(std::move(other.conn_)), relaxed_(other.relaxed_) {}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
    relaxed_ = other.relaxed_;
  }
  return *this;
}

void PooledConnection::release() {
  std::unique_ptr<Connection> conn = std::move(conn_);
  std::shared_ptr<Shared> pool = std::move(pool_);
  if (!conn) return;
  // A changed connection is closed here (closing also rolls back an open
  // transaction), outside the pool's lock.
  if (!pool || !connection_is_pristine(*conn)) return;
  {
    std::lock_guard lock(pool->mutex);
    if (pool->idle.size() < CatalogPool::kMaxIdle) {
      pool->idle.push_back({std::move(conn), relaxed_});
      return;
    }
  }
  // Pool full: the connection closes as it goes out of scope, after the unlock.
}

void PooledConnection::discard() {
  conn_.reset();
  pool_.reset();
}

CatalogPool::CatalogPool(std::filesystem::path db_path, CatalogOptions options, const Clock& clock)
    : shared_(std::make_shared<PooledConnection::Shared>()) {
  shared_->db_path = std::move(db_path);
  shared_->options = options;
  shared_->clock = &clock;
  shared_->idle.reserve(kMaxIdle);
}

const std::filesystem::path& CatalogPool::db_path() const { return shared_->db_path; }
const CatalogOptions& CatalogPool::options() const { return shared_->options; }
const Clock& CatalogPool::clock() const { return *shared_->clock; }
Status CatalogPool::open_catalog() const {
  return db::open_catalog(shared_->db_path, shared_->options, *shared_->clock);
}

Result<PooledConnection> CatalogPool::borrow() {
  std::unique_ptr<Connection> conn;
  bool relaxed = false;
  bool relax = false;
  {
    std::lock_guard lock(shared_->mutex);
    const auto& deferring = shared_->deferring_threads;
    relax = std::find(deferring.begin(), deferring.end(), current_thread_token()) != deferring.end();
    if (!shared_->idle.empty()) {
      conn = std::move(shared_->idle.back().conn);
      relaxed = shared_->idle.back().relaxed;
      shared_->idle.pop_back();
    }
  }
  // A connection that cannot be switched back to syncing every commit is closed,
  // and a new one (which does) opened.
  if (conn && relaxed != relax) {
    if (conn->exec(relax ? "PRAGMA synchronous=NORMAL" : "PRAGMA synchronous=FULL").ok())
      relaxed = relax;
    else if (relaxed)
      conn.reset();
  }
  if (!conn) {
    Connection opened = QTRY(open_catalog_connection(shared_->db_path, shared_->options, *shared_->clock));
    opened.set_writer_gate(&shared_->writer_gate);
    conn = std::make_unique<Connection>(std::move(opened));
    relaxed = relax && conn->exec("PRAGMA synchronous=NORMAL").ok();
  }
  return PooledConnection(shared_, std::move(conn), relaxed);
}

DeferredCommitSyncs CatalogPool::defer_commit_syncs() { return DeferredCommitSyncs(shared_); }

DeferredCommitSyncs::DeferredCommitSyncs(std::shared_ptr<PooledConnection::Shared> shared)
    : shared_(std::move(shared)), owner_(current_thread_token()) {
  std::lock_guard lock(shared_->mutex);
  shared_->deferring_threads.push_back(owner_);
}

Status DeferredCommitSyncs::finish() {
  if (!shared_) return ok_status();
  std::shared_ptr<PooledConnection::Shared> shared = std::move(shared_);
  {
    std::lock_guard lock(shared->mutex);
    auto& deferring = shared->deferring_threads;
    if (auto it = std::find(deferring.begin(), deferring.end(), owner_); it != deferring.end()) deferring.erase(it);
  }
  // What a commit in full sync mode does at its end: the log's new frames reach
  // the disk. Every commit so far went to this one log, in order.
  const std::filesystem::path log = shared->db_path.native() + "-wal";
  const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return ok_status();
    return Error{path_error_text(log, errno)};
  }
  const int synced = catalog_file_io(shared->options.file_io).flush_open_file(fd, log, Durability::journal,
                                                                              /*data_only=*/true);
  ::close(fd);
  if (synced != 0) return Error{path_error_text(log, synced)};
  return ok_status();
}

std::size_t CatalogPool::idle_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->idle.size();
}

// ---- Catalog ---------------------------------------------------------------------

Result<ConnectionLease> Catalog::connect() const {
  if (conn_ != nullptr) return ConnectionLease(*conn_);
  return ConnectionLease(QTRY(pool_->borrow()));
}

const Clock& Catalog::clock() const { return conn_ != nullptr ? conn_->clock() : pool_->clock(); }

}  // namespace quillet::db
