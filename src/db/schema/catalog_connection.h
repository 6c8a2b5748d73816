#pragma once
// Catalog connections: the start-up open (journal mode, seed rows), the process-wide
// pool every repository call borrows from, and the busy handler.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>

#include "db/sqlite.h"
#include "lib/result.h"

namespace quillet::db {

// Where the catalog file is; the application wires the profile's catalog path here.
using CatalogPathSource = std::function<Result<std::filesystem::path>()>;

// Waits on a locked catalog: about 5 seconds in 1 ms sleeps, timed per thread.
int catalog_busy_handler(void* unused, int call_count);

// Opens a catalog connection (read-write, create, URI names, no engine mutex),
// requires a current catalog, switches foreign keys on and installs the busy
// handler. Errors: `dbOpen` with the database error for the open, the errors of
// ensure_catalog_current unchanged, the bare database error text for the rest.
Result<Connection> open_catalog_connection(const std::filesystem::path& db_path);

// Brings the catalog file into service: creates its folder, requires a current
// catalog (it never migrates), sets the write-ahead log and foreign keys, installs
// the busy handler and writes the built-in rows. Keeps nothing open.
// Errors: `dbDirectory`, `dbOpen`, `dbInitialize`, ensure_catalog_current's, or the
// seed rows' bare database error text.
Status open_catalog(const std::filesystem::path& db_path);
// The same on the path of the process-wide source (set_catalog_path_source).
Status open_catalog();

class CatalogPool;

// A catalog connection borrowed for one operation. Releasing it (end of scope, or
// release()) gives the connection back to its pool, or closes it when the pool has
// 8 idle already or when the borrower left it changed: inside a transaction, with
// foreign keys off, read-only by pragma, with a statement still alive, with
// temporary objects or with an attached database. A connection therefore never
// re-enters the pool in a state the next borrower did not ask for.
class PooledConnection {
 public:
  PooledConnection() = default;
  PooledConnection(PooledConnection&& other) noexcept;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection() { release(); }

  bool valid() const;
  Connection& conn() { return *conn_; }
  Connection& operator*() { return *conn_; }
  Connection* operator->() { return conn_.get(); }

  // Gives the connection back now (release_pooled_connection).
  void release();
  // Closes the connection instead of returning it, for a borrower that changed a
  // setting it cannot restore.
  void discard();

 private:
  friend class CatalogPool;
  struct Shared;
  PooledConnection(std::shared_ptr<Shared> pool, std::unique_ptr<Connection> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  std::shared_ptr<Shared> pool_;
  std::unique_ptr<Connection> conn_;
};

// A stack of idle catalog connections behind one mutex, last in first out. The
// mutex is held only to push or pop; connections are opened and closed outside it.
class CatalogPool {
 public:
  static constexpr std::size_t kMaxIdle = 8;

  explicit CatalogPool(std::filesystem::path db_path);
  explicit CatalogPool(CatalogPathSource source);

  // The most recently returned idle connection, or a new one when none is idle.
  Result<PooledConnection> borrow();
  std::size_t idle_count() const;

 private:
  std::shared_ptr<PooledConnection::Shared> shared_;
};

// The process-wide pool and its path source. Until a source is set, borrowing
// fails with `dbOpen`.
void set_catalog_path_source(CatalogPathSource source);
CatalogPool& catalog_pool();
Result<PooledConnection> open_pooled_connection();
// Gives a borrowed connection back (the same as letting it go out of scope).
inline void release_pooled_connection(PooledConnection& conn) { conn.release(); }

}  // namespace quillet::db
