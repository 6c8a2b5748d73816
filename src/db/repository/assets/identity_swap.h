#pragma once
// Two asset rows trade ids while every dependent row stays keyed by its id, so
// the user's data follows the id to the other row: how the folder scan hands a
// moved or renamed file its history back.

#include <string_view>

#include "db/connection/catalog_connection.h"
#include "lib/result.h"

namespace quillet::db {

// The same id twice succeeds without a connection. "quillet:identitySwapMissing"
// when either id has no row (nothing changes); "quillet:identitySwapForeignKey"
// when the catalog shows a foreign-key violation afterwards (the swap stays). The
// connection gets its foreign keys back on every way out, or is closed instead of
// going back to the pool. Foreign keys cannot be switched off inside a
// transaction, so a caller's connection that holds one is refused (kMustRunAlone)
// before anything changes.
Status swap_asset_identity(Catalog catalog, std::string_view first_id, std::string_view second_id);

}  // namespace quillet::db
