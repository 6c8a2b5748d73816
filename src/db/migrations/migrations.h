#pragma once
// Catalog versioning: the migration runner and the inspection that classifies a
// catalog before anything in it is changed. Every error is a coded error; unless
// stated otherwise the code is `profileUpgrade` with the database error as detail.

#include <cstdint>
#include <string>
#include <vector>

#include "db/sqlite.h"
#include "lib/result.h"

namespace quillet::db {

struct CatalogState {
  enum class Kind { Empty, UnversionedBaseline, Older, Current };
  Kind kind = Kind::Empty;
  std::int64_t version = 0;  // the catalog's version (1 to 5 for Older, 6 for Current)

  static CatalogState empty() { return {Kind::Empty, 0}; }
  static CatalogState unversioned_baseline() { return {Kind::UnversionedBaseline, 0}; }
  static CatalogState older(std::int64_t v) { return {Kind::Older, v}; }
  static CatalogState current();
  bool operator==(const CatalogState&) const = default;
};

struct SchemaRow {
  std::string type;
  std::string name;
  std::string sql;  // normalised
  bool operator==(const SchemaRow&) const = default;
};

inline constexpr std::string_view kUnrecognizedCatalogSchema =
    "Unrecognized catalog schema; the supported unversioned baseline is 0.6.17. "
    "Keep these data for recovery.";

Result<std::int64_t> read_user_version(Connection& conn);
Result<std::int64_t> read_application_id(Connection& conn);
// First row of "PRAGMA quick_check".
Result<std::string> run_quick_check(Connection& conn);

// White space runs become one blank and "IF NOT EXISTS " is removed.
std::string normalize_schema_sql(std::string_view sql);
// The current row of a "SELECT type,name,sql" statement, normalised.
SchemaRow map_schema_row(const Statement& row);
Result<std::vector<SchemaRow>> schema_snapshot(Connection& conn);

// Brings the catalog to `target` in one immediate transaction; on any failure the
// catalog stays at the version it had. A target below the current version fails with
// code `profileNewer` (no detail).
Status run_migrations(Connection& conn, std::int64_t target);
// Succeeds only for a catalog at version 6 with the program's application id.
Status ensure_catalog_current(Connection& conn);
// Classifies the catalog without changing it. With `strict` false a catalog that
// looks current skips the integrity check.
Result<CatalogState> inspect_catalog(Connection& conn, bool strict);
// Inspects strictly and migrates to version 6 unless already current.
Status ensure_catalog_migrated(Connection& conn);

}  // namespace quillet::db
