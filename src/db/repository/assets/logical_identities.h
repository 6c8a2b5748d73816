#pragma once
// Logical identities: per root folder and basename key, the asset that owns the
// group of files sharing that key (the record the catalog shows for the group).
// Texts are compared exactly: letter case and separators count.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "db/sqlite.h"
#include "lib/result.h"

namespace quillet::db {

// Basename key -> owning asset id, for one root.
Result<std::unordered_map<std::string, std::string>> list_root_logical_identities(Catalog catalog,
                                                                                    std::string_view root_folder);
// Sets the owner of one key at the time given (catalog_timestamp of the catalog's clock);
// the time is renewed even when the owner stays.
Status upsert_logical_identity(Catalog catalog, std::string_view root_folder, std::string_view basename_key,
                               std::string_view asset_id, std::string_view updated_at_utc);
// At the end of a folder scan, in one transaction: drops the root's identities of
// keys that no asset row of the root holds any more, then sets the owner of each
// (basename key, asset id) pair; an unchanged owner keeps its time. A key named
// twice takes the later pair.
Status sync_root_logical_identities(Catalog catalog, std::string_view root_folder,
                                    const std::vector<std::pair<std::string, std::string>>& pairs);
// The owner of a key under any root: the most recently set one.
Result<std::optional<std::string>> find_identity_asset_id(Catalog catalog, std::string_view basename_key);

}  // namespace quillet::db
