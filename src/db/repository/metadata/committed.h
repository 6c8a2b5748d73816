#pragma once
// Committed text metadata: an asset's title and description (`asset_metadata`)
// and its keyword list (`asset_keyword_lists`), read one or many at a time with
// the fallback to the asset's primary metadata set, and the one write routine
// every commit path runs inside its own transaction.
//
// Failures are the pool's error text or the database's message text, never coded.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "db/sqlite.h"
#include "lib/result.h"
#include "models/catalog/asset_metadata.h"

namespace quillet::db {

// Counts the writes of committed keywords since the program started; the keyword
// index compares it (with the asset count) to tell whether it is still current.
// One per service context; never stored.
class CommittedKeywordsRevision {
 public:
  std::uint64_t current() const { return value_.load(); }
  void advance() { value_.fetch_add(1); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// The empty record of an asset: its id, no title, description or keywords.
models::AssetMetadata empty_asset_metadata(std::string_view asset_id);

// The whole text must be one JSON array of strings; else "Invalid catalog keyword
// list: " and the reader's message.
Result<std::vector<std::string>> parse_keyword_list(std::string_view keywords_json);

// The text metadata of a primary metadata set document: none when the text is not
// a JSON object. Keywords given as one text are split at "," and ";".
std::optional<models::AssetMetadata> metadata_from_primary_set(std::string_view asset_id,
                                                               std::string_view json_blob);

// The asset's committed record; without an `asset_metadata` row, the record of its
// primary metadata set; else the empty record of the id.
Result<models::AssetMetadata> load_committed_metadata(Catalog catalog, std::string_view asset_id);

// One record per distinct id, in order of first appearance; unknown ids get the
// empty record.
Result<std::vector<models::AssetMetadata>> load_committed_metadata_many(Catalog catalog,
                                                                         const std::vector<std::string>& asset_ids);

// The keywords as they are stored: trimmed, blank ones dropped, and of those that
// differ only in white-space runs or letter case the last one kept, at its place.
std::vector<std::string> clean_committed_keywords(const std::vector<std::string>& keywords);

// Upserts title and description as given and the cleaned keywords (an empty list
// removes the keyword row), for a caller's transaction; then advances the
// revision.
Status write_committed_metadata(Catalog catalog, const models::AssetMetadata& record,
                                CommittedKeywordsRevision& revision);

}  // namespace quillet::db
