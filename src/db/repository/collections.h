#pragma once
// Collections: named, user-made groups of assets, and their memberships.
//
// Every function works on the Catalog it is given. Failures are the pool's error
// text or the database's message text; an unknown id in a rename or a
// delete is "quillet:collectionNotFound".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "db/sqlite.h"
#include "lib/json/record_decl.h"
#include "lib/result.h"

namespace quillet::db {

struct Collection {
  std::string id;     // version-4 UUID, lower-case, hyphenated
  std::string name;   // derived from the first title; unique; never changes
  std::string title;  // as the user gave it, trimmed
  std::string created_at_utc;
  std::optional<std::string> last_used_at_utc;  // creation, then each addition of members

  bool operator==(const Collection&) const = default;
};
QUILLET_JSON_RECORD(Collection);

// Columns: id, name, title, created_at_utc, last_used_at_utc.
Result<Collection> map_collection_row(const Statement& row);

// Every character that is not a letter or digit of any script becomes one "-";
// nothing else changes.
std::string collection_name_slug(std::string_view text);
// The name a title gets before it is made unique: lower-cased, slugged, runs of
// hyphens collapsed and trimmed; "collection" when nothing is left.
std::string collection_base_name(std::string_view trimmed_title);

// Ordered by title without regard to ASCII case.
Result<std::vector<Collection>> list_collections(Catalog catalog);
Result<Collection> insert_collection(Catalog catalog, std::string_view title);
Result<Collection> update_collection_title(Catalog catalog, std::string_view id, std::string_view title);
Status delete_collection_by_id(Catalog catalog, std::string_view id);
// The number of memberships newly added; all or nothing. An unknown collection or
// asset id fails with the database's foreign-key error.
Result<std::uint64_t> add_collection_members(Catalog catalog, std::string_view collection_id,
                                             const std::vector<std::string>& asset_ids);
// Member asset ids in the order they were added.
Result<std::vector<std::string>> list_collection_asset_ids(Catalog catalog, std::string_view collection_id);
// The number of memberships removed; all or nothing.
Result<std::uint64_t> remove_collection_members(Catalog catalog, std::string_view collection_id,
                                                const std::vector<std::string>& asset_ids);

}  // namespace quillet::db
