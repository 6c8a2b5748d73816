/*
 * Decides what state a catalog database is in and brings it up to the program's schema version.
 * Inspection compares the stored schema with a reference made by running the same steps on an
 * in-memory database, so the step scripts are the only description of each version. Migration runs
 * the missing steps, both version marks and two foreign-key checks in one transaction. Failures
 * carry the upgrade code, except that a database newer than the program, or than the target, gets
 * its own.
 */
#include "db/migrations/migrations.h"

#include <cctype>
#include <map>
#include <mutex>

#include "db/schema/catalog_schema.h"
#include "lib/errors.h"

namespace quillet::db {
namespace {

constexpr ErrorCode kCode = err::profileUpgrade;

Error upgrade_error(std::string_view detail) { return Error{coded_error(kCode, detail)}; }
Error profile_newer() { return fail_code_only(err::profileNewer); }

// Puts the upgrade code in front of a database error. Use it only on errors that have no code yet;
// read_user_version and the functions built on it already add one.
template <class T>
Result<T> coded(Result<T> r) {
  if (r.ok()) return r;
  return upgrade_error(r.error());
}

Status coded(Status s) {
  if (s.ok()) return s;
  return upgrade_error(s.error());
}

// Any row of "PRAGMA foreign_key_check" is a violation.
Result<bool> has_foreign_key_violations(Connection& conn) {
  Result<Statement> st = conn.prepare("PRAGMA foreign_key_check");
  if (!st.ok()) return st.take_error();
  Result<bool> row = st->step();
  if (!row.ok()) return row.take_error();
  return *row;
}

// Runs inside the caller's transaction and never commits, so any error return leaves the database
// to be rolled back. The foreign keys are checked first, so that old damage is not blamed on a
// step.
Status migrate_in_transaction(Connection& conn, std::int64_t target) {
  std::int64_t current = QTRY(read_user_version(conn));

  bool violations = QTRY(coded(has_foreign_key_violations(conn)));
  if (violations) return upgrade_error("Foreign-key check failed before migration");

  if (target < current) return profile_newer();

  // Relies on the steps being listed by ascending version. From version 2 to target 4, steps 1 and
  // 2 are skipped and 3 and 4 run; were 3 not in the list, step 4 would stop with the missing-step
  // error.
  for (const MigrationStep& step : catalog_migration_steps()) {
    if (step.version > target) break;
    if (step.version <= current) continue;
    if (step.version != current + 1) return upgrade_error("Missing migration step");
    QTRY(coded(conn.exec(step.sql)));
    // The version is a constant of the program, not input; pragmas take no parameters.
    QTRY(coded(conn.exec("PRAGMA user_version = " + std::to_string(step.version))));
    current = step.version;
  }
  // Catches a list that ends too early: with steps up to 3 and a target of 4, the loop finishes
  // without an error but current is still 3.
  if (current != target) return upgrade_error("Incomplete migration sequence");

  // Written even when no step had to run, so a successful migration always leaves both marks that
  // ensure_catalog_current asks for.
  QTRY(coded(conn.exec("PRAGMA application_id = " + std::to_string(kCatalogApplicationId))));

  violations = QTRY(coded(has_foreign_key_violations(conn)));
  if (violations) return upgrade_error("Foreign-key check failed");
  return ok_status();
}

// The reference schema of a version depends only on the step scripts and the engine,
// so it is built once per version and process: building it runs every DDL statement
// of the steps, which costs far more than reading a catalog's own schema.
Result<std::vector<SchemaRow>> reference_snapshot(std::int64_t version) {
  static std::mutex mutex;
  static std::map<std::int64_t, std::vector<SchemaRow>> cache;
  {
    // The lock covers only the lookup, not the slow build. Two threads may therefore build the
    // same version at once; emplace keeps the first result and both return that one. A failed
    // build is not cached and is tried again on the next call.
    std::lock_guard lock(mutex);
    auto it = cache.find(version);
    if (it != cache.end()) return it->second;
  }
  Result<Connection> reference = Connection::open_memory();
  if (!reference.ok()) return upgrade_error(reference.error());
  QTRY(run_migrations(*reference, version));
  std::vector<SchemaRow> rows = QTRY(schema_snapshot(*reference));
  std::lock_guard lock(mutex);
  return cache.emplace(version, std::move(rows)).first->second;
}

}  // namespace

CatalogState CatalogState::current() { return {Kind::Current, kCatalogSchemaVersion}; }

Result<std::int64_t> read_user_version(Connection& conn) {
  return coded(conn.query_int64("PRAGMA user_version"));
}

Result<std::int64_t> read_application_id(Connection& conn) {
  return coded(conn.query_int64("PRAGMA application_id"));
}

// Returns the check's text and leaves the verdict to the caller: "ok" is the one good answer. A
// missing row gives an empty text, which inspect_catalog refuses like any other.
Result<std::string> run_quick_check(Connection& conn) {
  Result<std::optional<std::string>> row = conn.query_opt_text("PRAGMA quick_check");
  if (!row.ok()) return upgrade_error(row.error());
  return row->value_or(std::string());
}

// For comparison only, not for SQL to be run: whitespace is collapsed inside quoted text as well.
// "CREATE TABLE IF NOT EXISTS  t (a TEXT)" becomes "CREATE TABLE t (a TEXT)", so the optional
// clause and the line layout make no difference.
std::string normalize_schema_sql(std::string_view sql) {
  std::string joined;
  joined.reserve(sql.size());
  std::size_t i = 0;
  bool first = true;
  while (i < sql.size()) {
    while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
    if (i >= sql.size()) break;
    std::size_t start = i;
    while (i < sql.size() && !std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
    if (!first) joined.push_back(' ');
    joined.append(sql.substr(start, i - start));
    first = false;
  }
  // Removed after the whitespace is joined, so the clause is found even when it was split over
  // lines. The match is case-sensitive and takes the trailing space with it.
  constexpr std::string_view kIfNotExists = "IF NOT EXISTS ";
  std::string out;
  out.reserve(joined.size());
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = joined.find(kIfNotExists, pos);
    if (hit == std::string::npos) break;
    out.append(joined, pos, hit - pos);
    pos = hit + kIfNotExists.size();
  }
  out.append(joined, pos, std::string::npos);
  return out;
}

namespace {
// Where the schema select lists its columns.
namespace schema_col {
enum : int {
  kType = 0,
  kName = 1,
  kSql = 2,
};
}  // namespace schema_col
}  // namespace

SchemaRow map_schema_row(const Statement& row) {
  return SchemaRow{row.column_text(schema_col::kType), row.column_text(schema_col::kName),
                   normalize_schema_sql(row.column_text_view(schema_col::kSql))};
}

Result<std::vector<SchemaRow>> schema_snapshot(Connection& conn) {
  // Indexes that SQLite creates for itself have no SQL text, and its internal tables carry the
  // sqlite_ prefix; both are left out. The fixed order lets two snapshots be compared element by
  // element.
  Result<Statement> st = conn.prepare(
      "SELECT type,name,sql FROM sqlite_master WHERE sql IS NOT NULL AND name NOT LIKE 'sqlite_%' "
      "ORDER BY type,name");
  if (!st.ok()) return upgrade_error(st.error());
  std::vector<SchemaRow> rows;
  for (;;) {
    Result<bool> more = st->step();
    if (!more.ok()) return upgrade_error(more.error());
    if (!*more) break;
    rows.push_back(map_schema_row(*st));
  }
  return rows;
}

Status run_migrations(Connection& conn, std::int64_t target) {
  // The write lock is taken before the version is read, so a second process that waited here sees
  // the first one's result and runs no step twice.
  Result<Transaction> tx = Transaction::begin(conn, TransactionMode::Immediate);
  if (!tx.ok()) return upgrade_error(tx.error());
  QTRY(migrate_in_transaction(conn, target));
  return coded(tx->commit());
}

// Looks only at the two marks, not at the tables, which makes it cheap; inspect_catalog does the
// schema comparison.
Status ensure_catalog_current(Connection& conn) {
  std::int64_t version = QTRY(read_user_version(conn));
  if (version > kCatalogSchemaVersion) return profile_newer();
  std::int64_t app_id = QTRY(read_application_id(conn));
  if (version == kCatalogSchemaVersion && app_id == kCatalogApplicationId) return ok_status();
  return upgrade_error("Catalog must be upgraded before use");
}

Result<CatalogState> inspect_catalog(Connection& conn, bool strict) {
  std::int64_t version = QTRY(read_user_version(conn));
  if (version > kCatalogSchemaVersion) return profile_newer();
  if (version < 0) return upgrade_error("Invalid database version");

  std::vector<SchemaRow> actual = QTRY(schema_snapshot(conn));
  // Version 0 alone does not prove a new database, since tables may exist without a version mark.
  // Those are compared with version 1 below and, if they match, reported as the unversioned
  // baseline.
  if (version == 0 && actual.empty()) return CatalogState::empty();

  std::vector<SchemaRow> expected = QTRY(reference_snapshot(version == 0 ? 1 : version));
  if (actual != expected) return upgrade_error(kUnrecognizedCatalogSchema);

  // Without strict, a current catalog skips the quick check, which has to read through the
  // database. Older and unversioned ones get it in either mode, before any migration is
  // considered.
  if (!strict && version == kCatalogSchemaVersion) {
    QTRY(ensure_catalog_current(conn));
    return CatalogState::current();
  }

  std::string check = QTRY(run_quick_check(conn));
  if (check != "ok") return upgrade_error(check);

  if (version == kCatalogSchemaVersion) {
    QTRY(ensure_catalog_current(conn));
    return CatalogState::current();
  }
  if (version > 0) {
    std::int64_t app_id = QTRY(read_application_id(conn));
    if (app_id != kCatalogApplicationId) return upgrade_error("Unrecognized catalog application id");
    return CatalogState::older(version);
  }
  return CatalogState::unversioned_baseline();
}

Status ensure_catalog_migrated(Connection& conn) {
  CatalogState state = QTRY(inspect_catalog(conn, true));
  if (state.kind == CatalogState::Kind::Current) return ok_status();
  // Empty, older and unversioned catalogs all come here. An unversioned one still reads as version
  // 0, so step 1 runs over its existing tables and must accept them.
  return run_migrations(conn, kCatalogSchemaVersion);
}

}  // namespace quillet::db
