#pragma once
// The catalog as the browser shows it: one record per logical asset (the files
// that share a basename key), its primary member with the group's files, for a set
// of root folders, plus every logical asset that belongs to a collection wherever
// it lies. Read in one transaction, so a relocation running beside it is seen
// whole or not at all.

#include <string>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "db/sqlite.h"
#include "lib/result.h"
#include "models/catalog/asset.h"

namespace quillet::db {

// The snapshot, read in one transaction (nested in the caller's when it holds
// one), records of missing files included. A record is kept when its full path
// lies inside one of the roots (whole folder components, letter case kept; an
// empty root text selects nothing, "/" everything), or when it or one of its member
// files is in a collection. Ordered by lower-cased full path, stably. One asset row
// that fails to map fails the whole read.
Result<std::vector<models::Asset>> load_catalog_records(Catalog catalog, const std::vector<std::string>& roots);
// The same without the records whose file is gone (or is no regular file); the
// body of `load_catalog_assets`.
Result<std::vector<models::Asset>> load_catalog_view(Catalog catalog, const std::vector<std::string>& roots);

}  // namespace quillet::db
