#include "db/schema/catalog_connection.h"

#include "profile/data_root.h"

#include <sqlite3.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "db/migrations/migrations.h"
#include "db/schema/seed.h"
#include "lib/errors.h"

namespace quillet::db {
namespace {

thread_local std::optional<std::chrono::steady_clock::time_point> t_busy_started;

// True when the connection is in the state a borrower expects from the pool.
bool connection_is_pristine(Connection& conn) {
  if (!conn.valid() || conn.in_transaction()) return false;
  // A statement still alive belongs to the last borrower: a started one holds a read
  // snapshot that would hide later writes from the next borrower, and stepping it
  // later would use the connection from two threads at once.
  if (sqlite3_next_stmt(conn.handle(), nullptr) != nullptr) return false;
  // Temporary objects shadow the catalog's own tables of the same name, and an
  // attached database adds names; either would change what the next borrower's
  // statements mean.
  Result<std::int64_t> ok = conn.query_int64(
      "SELECT (SELECT foreign_keys FROM pragma_foreign_keys) = 1 "
      "AND (SELECT query_only FROM pragma_query_only) = 0 "
      "AND NOT EXISTS (SELECT 1 FROM temp.sqlite_master) "
      "AND NOT EXISTS (SELECT 1 FROM pragma_database_list WHERE name NOT IN ('main', 'temp'))");
  return ok.ok() && *ok == 1;
}

std::mutex g_source_mutex;
// The profile's catalog unless a caller (a test, a maintenance mode) points elsewhere.
CatalogPathSource g_source = [] { return catalog_path(); };

}  // namespace

int catalog_busy_handler(void*, int call_count) {
  const auto now = std::chrono::steady_clock::now();
  if (call_count == 0 || !t_busy_started) t_busy_started = now;
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *t_busy_started);
  if (elapsed.count() <= 4) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 1;
  }
  return 0;
}

Result<Connection> open_catalog_connection(const std::filesystem::path& db_path) {
  Result<Connection> conn = Connection::open(db_path);
  if (!conn.ok()) return Error{coded_error_sqlite(err::dbOpen, conn.error())};
  // The busy handler goes in before the first read: a new connection's first look at
  // the file can meet another connection's checkpoint or close, and without the
  // handler that read fails at once with "database is locked".
  QTRY(conn->set_busy_handler(&catalog_busy_handler, nullptr));
  QTRY(ensure_catalog_current(*conn));
  QTRY(conn->exec("PRAGMA foreign_keys=ON;"));
  return std::move(*conn);
}

Status open_catalog(const std::filesystem::path& db_path) {
  std::error_code ec;
  std::filesystem::path folder = db_path.parent_path();
  if (!folder.empty()) {
    std::filesystem::create_directories(folder, ec);
    if (ec) return Error{coded_error_io(err::dbDirectory, ec)};
  }
  Result<Connection> conn = Connection::open(db_path);
  if (!conn.ok()) return Error{coded_error_sqlite(err::dbOpen, conn.error())};
  // Installed before the first read, as for pooled connections.
  Status busy = conn->set_busy_handler(&catalog_busy_handler, nullptr);
  if (!busy.ok()) return Error{coded_error_sqlite(err::dbInitialize, busy.error())};
  QTRY(ensure_catalog_current(*conn));

  Status pragmas = conn->exec("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;");
  if (!pragmas.ok()) return Error{coded_error_sqlite(err::dbInitialize, pragmas.error())};

  QTRY(seed_system_statuses(*conn));
  QTRY(seed_builtin_stocks(*conn));
  QTRY(seed_default_accounts(*conn));
  conn->close();
  return ok_status();
}

Status open_catalog() {
  CatalogPathSource source;
  {
    std::lock_guard lock(g_source_mutex);
    source = g_source;
  }
  if (!source) return Error{coded_error(err::dbOpen, "Catalog location is not configured")};
  std::filesystem::path path = QTRY(source());
  return open_catalog(path);
}

// ---- Pool ------------------------------------------------------------------------

struct PooledConnection::Shared {
  CatalogPathSource source;
  mutable std::mutex mutex;
  std::vector<std::unique_ptr<Connection>> idle;  // back is the most recent
};

bool PooledConnection::valid() const { return conn_ != nullptr && conn_->valid(); }

PooledConnection::PooledConnection(PooledConnection&& other) noexcept
    : pool_(std::move(other.pool_)), conn_(std::move(other.conn_)) {}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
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
      pool->idle.push_back(std::move(conn));
      return;
    }
  }
  // Pool full: the connection closes as it goes out of scope, after the unlock.
}

void PooledConnection::discard() {
  conn_.reset();
  pool_.reset();
}

CatalogPool::CatalogPool(std::filesystem::path db_path)
    : CatalogPool(CatalogPathSource([p = std::move(db_path)]() -> Result<std::filesystem::path> { return p; })) {}

CatalogPool::CatalogPool(CatalogPathSource source) : shared_(std::make_shared<PooledConnection::Shared>()) {
  shared_->source = std::move(source);
  shared_->idle.reserve(kMaxIdle);
}

Result<PooledConnection> CatalogPool::borrow() {
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->idle.empty()) {
      std::unique_ptr<Connection> conn = std::move(shared_->idle.back());
      shared_->idle.pop_back();
      return PooledConnection(shared_, std::move(conn));
    }
  }
  std::filesystem::path path = QTRY(shared_->source());
  Connection conn = QTRY(open_catalog_connection(path));
  return PooledConnection(shared_, std::make_unique<Connection>(std::move(conn)));
}

std::size_t CatalogPool::idle_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->idle.size();
}

void set_catalog_path_source(CatalogPathSource source) {
  std::lock_guard lock(g_source_mutex);
  g_source = std::move(source);
}

CatalogPool& catalog_pool() {
  static CatalogPool pool(CatalogPathSource([]() -> Result<std::filesystem::path> {
    CatalogPathSource source;
    {
      std::lock_guard lock(g_source_mutex);
      source = g_source;
    }
    if (!source) return Error{coded_error(err::dbOpen, "Catalog location is not configured")};
    return source();
  }));
  return pool;
}

Result<PooledConnection> open_pooled_connection() { return catalog_pool().borrow(); }

}  // namespace quillet::db
