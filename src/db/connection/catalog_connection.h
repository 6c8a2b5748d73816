#pragma once
// Catalog connections: the start-up open (journal mode, seed rows), the pool every
// repository call borrows from, and the busy wait.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>

#include "db/sqlite.h"
#include "lib/clock.h"
#include "lib/result.h"

namespace quillet::db {

// How the catalog's connections behave; the service context holds one set.
struct CatalogOptions {
  // How long a statement waits on a catalog another process holds locked.
  std::chrono::milliseconds busy_budget{5000};
  // The seam the commits of write transactions and the deferred log flush are
  // steps of; it outlives every connection opened with these options. None: the
  // real file system (catalog_file_io), for a catalog opened without the service
  // context, which sets its own.
  FileIo* file_io = nullptr;
};

// Opens a catalog connection (read-write, create, URI names, no engine mutex),
// requires a current catalog, switches foreign keys on and installs the busy
// handler. Errors: `dbOpen` with the database error for the open (also when the
// file opens but cannot be read, for want of file handles for instance), the errors
// of ensure_catalog_current unchanged, the bare database error text for the rest.
// Its writes are stamped with `clock`.
Result<Connection> open_catalog_connection(const std::filesystem::path& db_path,
                                           const CatalogOptions& options = {},
                                           const Clock& clock = Clock::system());

// Brings the catalog file into service: creates its folder, requires a current
// catalog (it never migrates), sets the write-ahead log and foreign keys, installs
// the busy handler and writes the built-in rows. Keeps nothing open.
// Errors: `dbDirectory`, `dbOpen`, `dbInitialize`, ensure_catalog_current's, or the
// seed rows' bare database error text.
Status open_catalog(const std::filesystem::path& db_path, const CatalogOptions& options = {},
                    const Clock& clock = Clock::system());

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
  friend class DeferredCommitSyncs;
  struct Shared;
  PooledConnection(std::shared_ptr<Shared> pool, std::unique_ptr<Connection> conn, bool relaxed)
      : pool_(std::move(pool)), conn_(std::move(conn)), relaxed_(relaxed) {}
  std::shared_ptr<Shared> pool_;
  std::unique_ptr<Connection> conn_;
  bool relaxed_ = false;  // commits without syncing each (DeferredCommitSyncs)
};

// While one is alive, the connections the pool hands out commit without waiting
// for each commit to reach the disk: the write-ahead log still takes every commit
// in order, so a crash can lose the latest commits but never leaves the catalog
// inconsistent. finish() then makes every commit so far durable with one sync.
// For a command that makes many small commits in a row and reports its outcome
// only at the end. Only the connections its own thread borrows while it lasts
// commit without a sync each: other threads' commits keep their durability, and
// connections borrowed after it ended sync each commit again.
class DeferredCommitSyncs {
 public:
  DeferredCommitSyncs(DeferredCommitSyncs&& other) noexcept
      : shared_(std::move(other.shared_)), owner_(other.owner_) {}
  DeferredCommitSyncs& operator=(DeferredCommitSyncs&&) = delete;
  DeferredCommitSyncs(const DeferredCommitSyncs&) = delete;
  DeferredCommitSyncs& operator=(const DeferredCommitSyncs&) = delete;
  // Ends the deferral and syncs, ignoring a failure (finish() reports it).
  ~DeferredCommitSyncs() { (void)finish(); }

  // Ends the deferral and syncs the write-ahead log. Errors: "<log file>: <system
  // error text>"; a log that is not there holds nothing to sync. A second call
  // does nothing.
  Status finish();

 private:
  friend class CatalogPool;
  explicit DeferredCommitSyncs(std::shared_ptr<PooledConnection::Shared> shared);
  std::shared_ptr<PooledConnection::Shared> shared_;
  const void* owner_;  // the thread whose borrowed connections it relaxes (current_thread_token)
};

// The catalog connections of one process: a stack of idle connections behind one
// mutex, last in first out (the mutex is held only to push or pop; connections are
// opened and closed outside it), and the one writer gate that every connection of
// the pool writes through.
class CatalogPool {
 public:
  static constexpr std::size_t kMaxIdle = 8;

  // Every connection of the pool stamps its writes with `clock`, which outlives it.
  explicit CatalogPool(std::filesystem::path db_path, CatalogOptions options = {},
                       const Clock& clock = Clock::system());

  // The most recently returned idle connection, or a new one when none is idle.
  Result<PooledConnection> borrow();
  // Commits of the connections this thread borrows from now on are synced
  // together, when the result finishes (see DeferredCommitSyncs).
  DeferredCommitSyncs defer_commit_syncs();
  std::size_t idle_count() const;

  const std::filesystem::path& db_path() const;
  const CatalogOptions& options() const;
  const Clock& clock() const;
  // The start-up open (open_catalog) of this pool's file.
  Status open_catalog() const;

 private:
  std::shared_ptr<PooledConnection::Shared> shared_;
};

// Gives a borrowed connection back (the same as letting it go out of scope).
inline void release_pooled_connection(PooledConnection& conn) { conn.release(); }

// The connection one repository call works on: the caller's own, or one borrowed
// from the pool for the call and given back when the lease ends.
class ConnectionLease {
 public:
  explicit ConnectionLease(Connection& callers) : conn_(&callers) {}
  explicit ConnectionLease(PooledConnection borrowed)
      : borrowed_(std::move(borrowed)), conn_(&borrowed_.conn()) {}

  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_; }

  // Closes a borrowed connection instead of returning it (PooledConnection::discard);
  // the caller's own connection stays the caller's to deal with.
  void discard() { borrowed_.discard(); }

 private:
  PooledConnection borrowed_;
  Connection* conn_;
};

// The failure of a repository function that must commit on its own (it changes a
// connection setting that a transaction would ignore, or promises its own durable
// commit) when it is handed a caller's connection inside a transaction.
inline constexpr std::string_view kMustRunAlone = "This catalog operation cannot run inside a transaction";

// Where a repository function reads and writes: the pool, when every call may take
// a connection of its own, or a connection the caller holds, so that the calls of a
// multi-step write share the caller's transaction. Every repository function takes
// one, and both convert to it, so a caller passes whichever it has. A function that
// writes in a transaction of its own nests it in the caller's (Transaction::begin).
class Catalog {
 public:
  Catalog(CatalogPool& pool) : pool_(&pool) {}                      // NOLINT: implicit by design
  Catalog(Connection& conn) : conn_(&conn) {}                       // NOLINT: implicit by design
  Catalog(PooledConnection& conn) : conn_(&conn.conn()) {}          // NOLINT: implicit by design

  // The caller's connection, or a newly borrowed one (CatalogPool::borrow's errors).
  Result<ConnectionLease> connect() const;
  // The time a write through this catalog is stamped with.
  const Clock& clock() const;

 private:
  CatalogPool* pool_ = nullptr;
  Connection* conn_ = nullptr;
};

}  // namespace quillet::db
