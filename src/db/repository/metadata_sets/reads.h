#pragma once
// An asset's metadata set in its four forms: the stored document of the committed
// set, the draft, the committed values (the document seen against the asset's
// committed metadata) and the effective values (the draft if there is one, else
// the committed set, against the asset's metadata with its drafts), for one asset
// or many.
//
// A draft whose stored text does not read counts as no draft: the committed set
// stands, and the reason goes to the diagnostics stream. It is never taken as an
// empty draft, which a commit would write over the set.
//
// Failures are the pool's error text or the database's message text.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/repository/common_metadata.h"
#include "db/repository/metadata/effective_rows.h"
#include "db/connection/catalog_connection.h"
#include "db/sqlite.h"
#include "lib/result.h"
#include "models/catalog/asset.h"
#include "models/catalog/metadata_set_draft.h"
#include "models/catalog/stock_definition.h"
#include "models/sidecar/stock_aliases.h"

namespace quillet::db {

// One row of (asset_id, metadata_set, fields_json).
struct MetadataSetDraftRow {
  std::string asset_id;
  std::string metadata_set;
  // The draft, with the row's asset id and set name; none when the text does not
  // read, and then `error` says why.
  std::optional<models::MetadataSetDraft> draft;
  std::string error;
};
// A column that is not text fails the row; text that does not read does not.
Result<MetadataSetDraftRow> map_metadata_set_draft_row(const Statement& row);
// Writes one line naming the asset, the set and the reason to the diagnostics
// stream: its committed values stand.
void report_unreadable_metadata_set_draft(const MetadataSetDraftRow& row);

Result<std::optional<std::string>> load_stored_metadata_set(Catalog catalog, std::string_view asset_id,
                                                            std::string_view set_name);
Result<std::optional<MetadataSetDraftRow>> load_metadata_set_draft(Catalog catalog, std::string_view asset_id,
                                                                   std::string_view set_name);

// The committed set (the asset type and the alias map of the stock definitions
// given): the stored document projected against the asset's committed metadata and
// common metadata, with the stock defaults.
Result<models::MetadataSetDraft> load_committed_metadata_set(Catalog catalog, std::string_view asset_id,
                                                             std::string_view set_name, models::AssetType asset_type,
                                                             const models::StockAliasMap& stock_aliases);
// The same with the asset's type and the stock definitions read first.
Result<models::MetadataSetDraft> load_committed_metadata_set(Catalog catalog, std::string_view asset_id,
                                                             std::string_view set_name);
Result<models::MetadataSetDraft> load_effective_metadata_set(Catalog catalog, std::string_view asset_id,
                                                             std::string_view set_name);

// One record per given id, in order (an id given twice gives two). With
// `include_drafts` false only committed values count: no metadata, common-metadata
// or set draft.
Result<std::vector<models::MetadataSetDraft>> load_effective_metadata_sets(Catalog catalog,
                                                                           const std::vector<std::string>& asset_ids,
                                                                           std::string_view set_name,
                                                                           bool include_drafts);

// The same with drafts, over values the caller has loaded already: `values[i]` and
// `types[i]` are what is in force on `asset_ids[i]` and its type, and
// `stock_aliases` is the alias map of the stock definitions.
Result<std::vector<models::MetadataSetDraft>> load_effective_metadata_sets_over(
    Catalog catalog, const std::vector<std::string>& asset_ids, std::string_view set_name,
    const std::vector<EffectiveMetadataRow>& values, const std::vector<models::AssetType>& types,
    const models::StockAliasMap& stock_aliases);

// set name -> asset id -> record
using MetadataSetsByName =
    std::unordered_map<std::string, std::unordered_map<std::string, models::MetadataSetDraft>>;
// Every stored set and draft of the named sets, against no asset text (auto title,
// description and keywords come out empty) and the caller's common metadata; a
// draft replaces the stored set of its asset. Each distinct name has an entry.
Result<MetadataSetsByName> load_sets_by_names(Catalog catalog, const std::vector<std::string>& set_names,
                                              const CommonMetadataMap& common,
                                              const std::vector<models::StockDefinition>& stocks);

}  // namespace quillet::db
